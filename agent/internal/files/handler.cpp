/*
 * Serves file requests against an instance's web root. handle decodes the first argument as JSON.
 * serve finds the instance's writable bind volume, confines the requested path to it and runs one
 * of list, mkdir, upload, download or delete through WebRoot. reply sends the outcome as one
 * response event. A request that cannot be decoded is only logged; any later failure is sent back
 * as an error response carrying its request_id.
 */
#include "agent/internal/files/handler.h"

#include <filesystem>

#include <fmt/format.h>

#include "agent/internal/files/confine.h"
#include "agent/internal/files/web_root.h"
#include "common/base64.h"
#include "common/cleanpath.h"
#include "common/json.h"
#include "common/json_records.h"

namespace tessal::files {
namespace {

using nlohmann::ordered_json;

Result<Request> decodeRequest(std::string_view raw) {
  auto doc = json::parse(raw);
  if (!doc) return fail(doc.error());
  if (auto ok = json::expectObject(*doc, "files.fileRequest"); !ok) return fail(ok.error());
  Request r;
  // A non-string value in any of these fields fails the whole decode.
  for (auto [out, name] : {std::pair{&r.requestId, "request_id"}, {&r.instanceId, "instance_id"}, {&r.op, "op"},
                           {&r.path, "path"}, {&r.content, "content"}}) {
    if (auto ok = json::assign(*out, json::getString(*doc, name)); !ok) return fail(ok.error());
  }
  // "new_path" is accepted and ignored; a wrong type of it is still an error.
  std::string ignored;
  if (auto ok = json::assign(ignored, json::getString(*doc, "new_path")); !ok) return fail(ok.error());
  return r;
}

ordered_json entryOf(const DirEntry& e, const std::string& webroot, const std::string& folder) {
  ordered_json out;
  out["name"] = e.name;
  out["path"] = relTo(webroot, folder + "/" + e.name);
  out["size"] = static_cast<int64_t>(e.st.st_size);
  // mtime keeps whole seconds only.
  out["is_dir"] = S_ISDIR(e.st.st_mode);
  out["mtime"] = static_cast<int64_t>(e.st.st_mtim.tv_sec);
  return out;
}

}  // namespace

void Handler::handle(const std::vector<std::string>& args) {
  if (args.empty()) return;
  auto req = decodeRequest(args[0]);
  if (!req) {
    // No reply: without a decoded request there is no request_id to answer to.
    log_.warn("decode files_request", {{"err", req.error()}});
    return;
  }
  reply(*req, serve(*req));
}

Result<std::string> Handler::resolveWebroot(const std::string& instanceId) {
  auto instance = store_.GetInstance(instanceId);
  if (!instance) return fail(fmt::format("instance {} not found", instanceId));
  if (instance->ConfigJSON.empty()) return fail("instance has no stored spec");
  auto spec = json::parse(instance->ConfigJSON);
  if (!spec) return fail(wrap("decode spec", spec.error()));
  // A null spec passes this check and then finds no volumes. Any other non-object JSON is refused.
  if (!spec->is_object() && !spec->is_null()) {
    return fail(fmt::format("decode spec: json: cannot unmarshal {} into Go value of type container.Spec",
                            spec->is_array() ? "array" : spec->is_string() ? "string" : spec->is_boolean() ? "bool" : "number"));
  }
  auto volumes = json::getArray(*spec, "volumes");
  if (!volumes) return fail(wrap("decode spec", volumes.error()));
  if (*volumes != nullptr) {
    for (const ordered_json& volume : **volumes) {
      std::string source;
      bool readOnly = false;
      if (auto ok = json::assign(source, json::getString(volume, "source")); !ok) {
        return fail(wrap("decode spec", ok.error()));
      }
      if (auto ok = json::assign(readOnly, json::getBool(volume, "readOnly")); !ok) {
        return fail(wrap("decode spec", ok.error()));
      }
      // The first volume that is writable and whose source starts with prefix_ wins, so the volume
      // order in the spec decides which folder is served.
      if (!readOnly && source.starts_with(prefix_)) return cleanPath(source);
    }
  }
  return fail(fmt::format("no writable bind volume under {}", prefix_));
}

Result<ordered_json> Handler::serve(const Request& req) {
  if (req.requestId.empty() || req.instanceId.empty() || req.op.empty()) {
    return fail("request_id, instance_id and op are required");
  }
  auto webroot = resolveWebroot(req.instanceId);
  if (!webroot) return fail(webroot.error());
  // safeJoin keeps the path under the web root. rel is its root-relative form, empty for the root
  // itself, and is what the WebRoot operations take.
  auto target = safeJoin(*webroot, req.path);
  if (!target) return fail(target.error());
  const std::string rel = relTo(*webroot, *target);
  ordered_json data;

  if (req.op == "list") {
    auto root = WebRoot::open(*webroot, true);
    if (!root) return fail(root.error());
    // makeDirs runs before list, so a folder that is not there yet is made rather than reported
    // missing.
    if (auto made = root->makeDirs(rel); !made) return fail(made.error());
    auto entries = root->list(rel);
    if (!entries) return fail(entries.error());
    ordered_json list = ordered_json::array();
    // Entry paths are built from the cleaned target, so they are relative to the web root, not to
    // the listed folder.
    for (const DirEntry& e : *entries) list.push_back(entryOf(e, *webroot, *target));
    data["path"] = rel;
    data["entries"] = std::move(list);
  } else if (req.op == "mkdir") {
    auto root = WebRoot::open(*webroot, true);
    if (!root) return fail(root.error());
    if (auto made = root->makeDirs(rel); !made) return fail(made.error());
    // mkdir answers with the absolute target, unlike list, which answers with the relative path.
    data["path"] = *target;
  } else if (req.op == "upload") {
    // The encoded length is checked before decoding, so an oversized payload is refused without
    // decoding it. The decoded size is then checked against kMaxFileBytes.
    if (req.content.size() > kMaxContentChars) return fail("payload too large");
    auto bytes = decodeBase64(req.content);
    if (!bytes) return fail(wrap("decode content", bytes.error()));
    if (static_cast<int64_t>(bytes->size()) > kMaxFileBytes) {
      return fail(fmt::format("file too large ({} bytes)", bytes->size()));
    }
    auto root = WebRoot::open(*webroot, true);
    if (!root) return fail(root.error());
    // Parent folders of the file are made first. A file directly under the root has no slash and
    // needs none.
    const size_t slash = rel.rfind('/');
    if (slash != std::string::npos) {
      if (auto made = root->makeDirs(rel.substr(0, slash)); !made) return fail(made.error());
    }
    if (auto written = root->write(rel, *bytes); !written) return fail(written.error());
    data["size"] = bytes->size();
  } else if (req.op == "download") {
    auto root = WebRoot::open(*webroot, false);
    if (!root) return fail(root.error());
    auto content = root->read(rel, kMaxFileBytes);
    if (!content) return fail(content.error());
    data["size"] = content->size();
    data["content"] = encodeBase64(*content);
  } else if (req.op == "delete") {
    // An empty rel means the target is the web root.
    if (rel.empty()) return fail("refusing to delete the webroot itself");
    std::error_code missing;
    // When exists reports the web root absent without an error, the delete reports success without
    // opening anything. An error from exists falls through to WebRoot::open.
    if (!std::filesystem::exists(*webroot, missing) && !missing) {
      data["deleted"] = true;  // nothing there to remove
      return data;
    }
    auto root = WebRoot::open(*webroot, false);
    if (!root) return fail(root.error());
    if (auto removed = root->removeAll(rel); !removed) return fail(removed.error());
    data["deleted"] = true;
  } else {
    return fail(fmt::format("unknown op {}", quote(req.op)));
  }
  return data;
}

void Handler::reply(const Request& req, const Result<ordered_json>& result) {
  ordered_json answer;
  answer["request_id"] = req.requestId;
  // Every response carries request_id, ok and op, plus data on success or the error message on
  // failure.
  answer["ok"] = result.has_value();
  answer["op"] = req.op;
  if (result) {
    answer["data"] = *result;
  } else {
    answer["error"] = result.error().message();
  }
  // A failed emit is only logged; the request gets no other answer.
  if (auto sent = emit_(kResponseEvent, std::move(answer)); !sent) {
    log_.warn("emit files_response", {{"err", sent.error()}, {"request_id", req.requestId}});
  }
}

}  // namespace tessal::files
