// Random signals at random moments of a command's runs, as loops of
// interrupts send them: Ctrl-C to the process group, a stop request to the
// program, a lost terminal (a hang-up to the group) and a kill. The seed is
// printed, and each round's outcome, then the counts per signal.
#pragma once

#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/support/processes.h"

namespace traskel::tests::support {

struct LoopSignal {
  const char* name;
  int number;
  bool group;  // to the process group, as a terminal sends it
};

class SignalLoop {
 public:
  // Seeded at random; the seed is printed.
  SignalLoop();

  unsigned seed() const { return seed_; }
  // The next round's signal, and a moment in [from_ms, to_ms].
  const LoopSignal& NextSignal();
  int NextMoment(int from_ms, int to_ms);
  // Any other choice a round makes.
  std::mt19937& random() { return random_; }

  // `signal` to `program` `after_ms` into its run; how it ended.
  static Finished SignalAt(StartedProgram& program, const LoopSignal& signal, int after_ms);
  // What a signalled run ended with: "finished first" (status 0); for one
  // that was not killed, "said what it left" (its output holds one of
  // `leaving`), else "undid its changes"; for a killed one, "left its
  // journal" or "ended with nothing to take back", as `journal_left` says.
  static std::string Outcome(const LoopSignal& signal, const Finished& run, const std::vector<std::string>& leaving,
                             bool journal_left);

  // Prints what round `round` (signalled `after_ms` in) ended with, and
  // counts it.
  void Count(int round, const LoopSignal& signal, int after_ms, const std::string& outcome);
  // "SIGNAL: outcome: count", one a line.
  void PrintCounts() const;

 private:
  unsigned seed_;
  std::mt19937 random_;
  std::map<std::string, int> outcomes_;
};

}  // namespace traskel::tests::support
