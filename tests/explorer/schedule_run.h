// One schedule of a scenario, run in the calling process: the module library loaded by path
// with manual active objects, every actor on a thread of its own, exactly one of them running
// at a time, and a choice at every scheduling point. Meant for a child process made for this
// one schedule (explorer.h): the library, once it handed out objects, stays loaded for good.
//
// Scheduling points: every operation of an actor is one step (a lifecycle call, which posts
// the step's task; a broker call; one of the three steps of an engine delivery; the worker
// running one task; the host's unload or exit), and so are the rest of a task after each post
// the module makes inside it, the places before and after each of its calls into the engine
// and broker libraries inside a task (the stand-ins' call point hooks), and the end of every
// wait inside a stand-in (closeSession waiting for deliveries in flight). At each point the
// enabled actors are put in round-robin order, starting after the actor that ran last;
// choosing the k-th of them (from 0) costs k delays. Without a given choice the first is taken
// (round robin), or, for seeded schedules, the one PCT's priorities pick. A host that exits
// sits second in every order (see ExitingHostActor in actors.cpp): the schedule goes on from
// inside the exit, and the child's exit status is the host's 0.
//
// The parts: scheduler.h (the baton and the choice at each point), actors.h (the actors and
// their roles), model.h (what the module must do), checks.h (what it did, compared), and
// schedule_run.cpp (the run that puts them together and drives the points). A new scenario is
// a literal in scenarios.cpp; a new kind of actor step goes into actors.cpp; a new invariant is
// a check in checks.h, called by the run where it holds (Run::afterTask after each task,
// Run::runPoint after each step, Run::execute at the end), and what it compares against, when
// the model does not know it yet, goes into model.h.
//
// The report goes to a file descriptor as lines, written as the schedule goes so that a crash
// leaves the steps before it:
//   A <actor> <name>                       the actors, first
//   P <point> <chosen> <order> <step>       a scheduling point: the actor chosen, the enabled
//                                           actors in round-robin order (comma-separated), and
//                                           the step the chosen actor makes
//   F <message>                             a broken invariant
//   O <outcome>                             what the schedule ended with, when it passed
//   # <note>                                 for people: something the schedule did
//   X <what>                                 the child stops now with the fatal report its
//                                            scenario wants, its records checked
//   E                                       the schedule ran to its end
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "scenario.h"

namespace kiv::explorer {

struct Plan {
  std::string modulePath;
  Scenario scenario;
  // Choices to follow first, one actor number per scheduling point.
  std::vector<std::size_t> choices;
  // After the choices: round robin, or PCT with these settings.
  bool pct = false;
  std::uint64_t seed = 0;
  std::size_t pctDepth = 3;    // bugs of this depth are found with a known chance
  std::size_t pctSteps = 100;  // the expected number of scheduling points
};

// Runs `plan` and writes the report to `reportFd`. Returns the exit code for the child: 0 when
// every invariant held, 1 otherwise.
int runSchedule(const Plan& plan, int reportFd);

}  // namespace kiv::explorer
