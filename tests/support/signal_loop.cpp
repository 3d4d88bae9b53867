/*
 * Sends signals to a running program at random moments, sorts how a run ended into fixed phrases
 * and tallies them. NextSignal and NextMoment choose what to send and when, SignalAt sends it and
 * waits for the end, Outcome names the result and Count records it for PrintCounts. The draws
 * share one generator, so an extra draw, through random() too, changes the choices after it.
 */
#include "tests/support/signal_loop.h"

#include <chrono>
#include <csignal>
#include <iostream>
#include <iterator>
#include <thread>

namespace traskel::tests::support {

namespace {

const LoopSignal kSignals[] = {
    {"SIGINT", SIGINT, true}, {"SIGTERM", SIGTERM, false}, {"SIGHUP", SIGHUP, true}, {"SIGKILL", SIGKILL, false}};

}  // namespace

// seed_ is declared before random_ and so is initialised first; the generator is built from it.
SignalLoop::SignalLoop() : seed_(std::random_device{}()), random_(seed_) { std::cout << "seed " << seed_ << std::endl; }

const LoopSignal& SignalLoop::NextSignal() {
  // Both bounds are inclusive: four entries give 0 to 3.
  std::uniform_int_distribution<size_t> which(0, std::size(kSignals) - 1);
  return kSignals[which(random_)];
}

int SignalLoop::NextMoment(int from_ms, int to_ms) {
  std::uniform_int_distribution<int> moment(from_ms, to_ms);
  return moment(random_);
}

Finished SignalLoop::SignalAt(StartedProgram& program, const LoopSignal& signal, int after_ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
  program.Signal(signal.number, signal.group);
  return program.Wait();
}

std::string SignalLoop::Outcome(const LoopSignal& signal, const Finished& run, const std::vector<std::string>& leaving,
                                bool journal_left) {
  // Checked before the signal: even a SIGKILL may come after the run has ended by itself.
  if (run.status == 0) return "finished first";
  if (signal.number != SIGKILL) {
    for (const std::string& text : leaving) {
      if ((run.out + run.err).find(text) != std::string::npos) return "said what it left";
    }
    return "undid its changes";
  }
  return journal_left ? "left its journal" : "ended with nothing to take back";
}

void SignalLoop::Count(int round, const LoopSignal& signal, int after_ms, const std::string& outcome) {
  ++outcomes_[std::string(signal.name) + ": " + outcome];
  std::cout << "round " << round << ": " << signal.name << " after " << after_ms << " ms: " << outcome << std::endl;
}

void SignalLoop::PrintCounts() const {
  for (const auto& [what, count] : outcomes_) std::cout << what << ": " << count << std::endl;
}

}  // namespace traskel::tests::support
