// The instance renderings the store keeps for the local API's list.
#include "agent/internal/store/instance_rows.h"
#include "agent/internal/store/store.h"

namespace tessal::store {

Result<std::shared_ptr<const Store::RenderedInstances>> Store::RenderInstances(InstanceRenderer render) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return fail("store is closed");
  if (render != renderings_.render) renderings_ = {.render = render};
  if (renderings_.list) return renderings_.list;

  // A row is read in full (and unsealed) only when it has no rendering; the
  // others give only their id, for the order and to drop deleted rows.
  auto stmt = prepare(std::string(kSelectInstance).append(kInstanceListOrder));
  if (!stmt) return fail(wrap("list instances", stmt.error()));
  auto list = std::make_shared<RenderedInstances>();
  decltype(renderings_.texts) texts;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(list->empty() ? wrap("list instances", row.error()) : row.error());
    if (!*row) break;
    std::string id = stmt->columnText(0);
    std::shared_ptr<const std::string> text;
    if (auto kept = renderings_.texts.find(id); kept != renderings_.texts.end()) {
      text = kept->second;
    } else {
      Instance instance;
      if (auto st = scanInstance(*stmt, *sealer_, instance); !st) return fail(st.error());
      std::string out;
      render(out, instance);
      text = std::make_shared<const std::string>(std::move(out));
    }
    texts.emplace(id, text);
    list->push_back({std::move(id), std::move(text)});
  }
  renderings_.texts = std::move(texts);
  renderings_.list = list;
  return renderings_.list;
}

void Store::forgetRenderingLocked(const std::string& id) {
  renderings_.texts.erase(id);
  renderings_.list.reset();
}

}  // namespace tessal::store
