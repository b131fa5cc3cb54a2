// SPDX-License-Identifier: MIT
// What follows from the run and never changes: each thread's lane and end,
// the events in time order, the events each source line made, and what a
// thread is doing, and at which line, at a given time.
/* exported derived */
const derived = (function () {
  'use strict';

  const run = state.run;
  const threads = run.threads;
  // A lane per thread, or, where the tool grouped them, per group of
  // threads in the order made.
  const lanes = run.lanes || threads.map(function (t) { return { name: t.name, group: false, tids: [t.tid] }; });
  const laneOf = new Map();
  lanes.forEach(function (lane, k) { lane.tids.forEach(function (tid) { laneOf.set(tid, k); }); });
  const byTid = new Map(threads.map(function (t) { return [t.tid, t]; }));
  // In time order, lane by lane at the same time; an event's id is its index.
  const events = run.events
    .filter(function (e) { return laneOf.has(e.tid); })
    .sort(function (a, b) { return a.start - b.start || laneOf.get(a.tid) - laneOf.get(b.tid); });
  events.forEach(function (e, k) { e.id = k; });

  const endOf = new Map();  // a thread's end: its exit, or the process's
  const exitOf = new Map();
  const greetingOf = new Map();  // a thread's first write to standard output
  // A forked child's thread ends with its own process.
  threads.forEach(function (t) { endOf.set(t.tid, t.ended === undefined ? run.end : t.ended); });
  events.forEach(function (e) {
    if (e.kind === 'exit') endOf.set(e.tid, e.start);
    if (e.kind === 'exit' && !exitOf.has(e.tid)) exitOf.set(e.tid, e);
    if (e.kind === 'write' && e.fd !== 2 && !greetingOf.has(e.tid)) greetingOf.set(e.tid, e);
  });

  const eventsOfLine = new Map();  // "file:line" -> the events it made
  events.forEach(function (e) {
    const key = dom.place(e.origin);
    if (!key) return;
    if (!eventsOfLine.has(key)) eventsOfLine.set(key, []);
    eventsOfLine.get(key).push(e);
  });

  function threadOf(tid) { return byTid.get(tid); }
  // How many of a group's threads were not yet made, alive and ended at now.
  function groupAt(lane, now) {
    const counts = { unmade: 0, alive: 0, ended: 0 };
    lane.tids.forEach(function (tid) {
      const t = byTid.get(tid);
      if (now < (t.created || 0)) ++counts.unmade;
      else if (now >= endOf.get(tid)) ++counts.ended;
      else ++counts.alive;
    });
    return counts;
  }

  // A wait in a call and the wake that ended it share the index of the
  // wait in the run's waits.
  const waitOf = new Map();
  const wakeOf = new Map();
  const waitsOf = new Map();  // a thread's waits, for the replay to look in alone
  events.forEach(function (e) {
    if (e.kind === 'block') waitOf.set(e.block, e);
    if (e.kind === 'woken') wakeOf.set(e.block, e);
    if (e.kind !== 'block') return;
    if (!waitsOf.has(e.tid)) waitsOf.set(e.tid, []);
    waitsOf.get(e.tid).push(e);
  });
  // How many of a list in time order began at or before now, found by
  // halves, and the last of them: the replay asks at every frame, of runs
  // of any length.
  function countAt(list, now, startOf) {
    let low = 0;
    let high = list.length;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (startOf(list[middle]) <= now) low = middle + 1;
      else high = middle;
    }
    return low;
  }
  function lastAt(list, now, startOf) {
    const count = countAt(list, now, startOf);
    return count > 0 ? list[count - 1] : null;
  }
  function startOf(e) { return e.start; }
  // The wait the thread is in at now, if it is in one: a thread waits in
  // one call at a time.
  function waitAt(t, now) {
    const wait = lastAt(waitsOf.get(t.tid) || [], now, startOf);
    return wait && now < wait.end ? wait : null;
  }
  // Each thread's joins, and its events with a line, in time order.
  const joinsOf = new Map();
  const placedOf = new Map();
  function add(map, e) {
    if (!map.has(e.tid)) map.set(e.tid, []);
    map.get(e.tid).push(e);
  }
  events.forEach(function (e) {
    if (e.kind === 'join' && e.waited) add(joinsOf, e);
    if (dom.place(e.origin)) add(placedOf, e);
  });

  // Where the scheduler was recorded its slices say; without them, only a
  // join or a wait in a call can tell a sleeping thread from a running one.
  function stateAt(t, now) {
    const word = state.word;
    const created = t.created || 0;
    if (now < created) return word('unmade');
    if (now >= endOf.get(t.tid)) return word('ended');
    const joined = lastAt(joinsOf.get(t.tid) || [], now, startOf);
    const join = joined && now < joined.end ? joined : null;
    const wait = waitAt(t, now);
    const asleepIn = join ? word('sleeping') + ' in its join of ' + threadOf(join.worker).name
      : wait ? word('sleeping') + ' in ' + wait.code : null;
    const slices = run.sched && run.sched[String(t.tid)];
    if (slices) {
      const s = lastAt(slices, now, function (c) { return c[0]; });
      if (s && now < s[1]) {
        if (s[2] === 'running') return word('running') + ' on CPU ' + s[3];
        if (s[2] === 'sleeping') return asleepIn || word('sleeping');
        return word(s[2]);
      }
    }
    return asleepIn || word('running') + ' or ' + word('runnable');
  }
  // The origin of the thread's last event with a line, up to now: in a
  // wait, the wait's.
  function lineAt(t, now) {
    const wait = waitAt(t, now);
    if (wait && dom.place(wait.origin)) return wait.origin;
    const last = lastAt(placedOf.get(t.tid) || [], now, startOf);
    return last ? last.origin : null;
  }
  // The lines printed, in order; how many were by now, and which.
  const writes = events.filter(function (e) { return e.kind === 'write'; });
  function printedCount(now) { return countAt(writes, now, startOf); }
  function printedBy(now) { return writes.slice(0, printedCount(now)); }

  return {
    threads: threads, lanes: lanes, laneOf: laneOf, groupAt: groupAt, events: events, endOf: endOf, exitOf: exitOf,
    greetingOf: greetingOf, eventsOfLine: eventsOfLine, threadOf: threadOf,
    waitOf: waitOf, wakeOf: wakeOf, waitAt: waitAt, stateAt: stateAt, lineAt: lineAt, writes: writes,
    printedCount: printedCount, printedBy: printedBy, countAt: countAt,
  };
}());
