// The server's record of what it saw (requests, connections, events, pongs,
// bare websocket messages, ...), lists that the tests read through the
// control socket. Each list keeps its latest ENTRIES_KEPT entries, and all
// lists together, those nested in an entry (a connection's pongs) included,
// keep at most BYTES_KEPT: past that the oldest entries go, whichever list
// holds them. So a long run's memory stays bounded however many
// connections it saw, each with a full list of its own.
"use strict";

const ENTRIES_KEPT = 2000;
const BYTES_KEPT = 32 * 1024 * 1024;
// What an entry costs beside its text: an empty pong still takes room.
const ENTRY_OVERHEAD = 128;

function createRecord({ entriesKept = ENTRIES_KEPT, bytesKept = BYTES_KEPT } = {}) {
  // Every entry recorded and not yet counted out, oldest first: its list,
  // its place in that list (the how-manieth added) and its size. An entry
  // its list dropped already still counts until its turn comes.
  let kept = [];
  let first = 0;
  let bytes = 0;
  // Per list: how many entries were added to it and how many left its head.
  const counts = new WeakMap();

  function countsOf(list) {
    if (!counts.has(list)) counts.set(list, { added: 0, gone: 0 });
    return counts.get(list);
  }

  function dropHead(list, n) {
    list.splice(0, n);
    countsOf(list).gone += n;
  }

  function dropOldest() {
    const { list, place, size } = kept[first];
    kept[first++] = undefined;
    bytes -= size;
    // Lists only grow at their end and lose their head, so the oldest
    // entry, when still there, is its list's head.
    if (place === countsOf(list).gone) dropHead(list, 1);
    if (first > 1024 && first * 2 > kept.length) {
      kept = kept.slice(first);
      first = 0;
    }
  }

  // Adds entry to list.
  function add(list, entry) {
    list.push(entry);
    const place = countsOf(list).added++;
    if (list.length > entriesKept) dropHead(list, list.length - entriesKept);
    const size = Buffer.byteLength(JSON.stringify(entry)) + ENTRY_OVERHEAD;
    kept.push({ list, place, size });
    bytes += size;
    while (bytes > bytesKept) dropOldest();
  }

  return { add };
}

module.exports = { createRecord };
