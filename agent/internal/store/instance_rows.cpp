/*
 * Reads one row of kSelectInstance into an Instance, taking columns by position, so their indexes
 * must match that select list. A NULL version is refused. The config is unsealed with a context
 * built from the column and the row's id. The three timestamps are converted from stored Unix
 * seconds.
 */
#include "agent/internal/store/instance_rows.h"

#include <fmt/format.h>

#include "agent/internal/store/sealed_columns.h"
#include "agent/internal/store/unix_time.h"

namespace tessal::store {

Status scanInstance(const sqlite::Statement& row, const Sealer& sealer, Instance& out) {
  out.ID = row.columnText(0);
  out.TemplateID = row.columnText(1);
  out.Runtime = row.columnText(2);
  // Every writer stores a version text; a NULL one is damage, not "".
  if (row.isNull(3)) return fail(fmt::format("read instance {}: version is NULL", out.ID));
  out.Version = row.columnText(3);
  out.DesiredState = row.columnText(4);
  // Because the context carries out.ID, a sealed value copied from another instance's row fails
  // here, and the error names this instance.
  auto config = sealer.open(row.columnText(5), sealContext(kConfigColumn, out.ID));
  if (!config) return fail(wrap(fmt::format("read instance {}: config_json", out.ID), config.error()));
  out.ConfigJSON = std::move(*config);
  out.ObservedState = row.columnText(6);
  out.ObservedJSON = row.columnText(7);
  out.ObservedAt = fromUnix(row.columnInt(8));
  out.CreatedAt = fromUnix(row.columnInt(9));
  out.UpdatedAt = fromUnix(row.columnInt(10));
  return {};
}

}  // namespace tessal::store
