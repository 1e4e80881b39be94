#pragma once
// Process-wide limits that a program holding private keys sets before it
// loads any: no core file and no access to its memory by other processes of
// the same user, and every descriptor the system lets it have.

namespace tarnwick::platform {

// Called first thing in main, before any secret exists and before other
// threads start.
//  - Not dumpable (PR_SET_DUMPABLE 0): processes of the same user can neither
//    attach to it nor read its memory or its /proc entries (beyond the public
//    ones); only root can. The process itself still reads its own /proc/self.
//    Programs it starts are dumpable again after their exec.
//  - Core file size 0, soft and hard, so no crash writes key material to disk.
//  - Soft descriptor limit raised to the hard limit, so that the agent's
//    clients, the page's file commands and the web view do not share a small
//    default table (the agent caps its own share of it).
void harden_process();

}  // namespace tarnwick::platform
