/*
 * Tests the FSM base class. Each machine derives from FSM, fills transitions with the targets each
 * state may go to, registers enter handlers (and optionally an exit handler) with defineState, and
 * moves by calling request. A machine starts in "Off" and runs no handler there. Reaching Off
 * calls enterOff. A refused request writes an error line, which ScopedLineCapture collects, and
 * then heads to Off. Other tests cover exit-before-change ordering, handler arguments, long chains
 * on a small stack, exceptions in handlers, and the base enterOff ending the process.
 */
#include "fsm/FSM.h"

#include <thread>

#include <gtest/gtest.h>

#include "platform/console.h"

namespace lks {
namespace {

// A machine with a few states that records which handlers ran.
class RecordingMachine : public FSM {
public:
    RecordingMachine() {
        // No state lists Looping as a target, so a request for it is refused even though it is
        // defined.
        transitions = TransitionTable{{"Off", {"First"}},
                                      {"First", {"Second"}},
                                      {"Second", {"First"}},
                                      {"Looping", {"First"}}};
        defineState(
            "First", [this](const StateArgs& args) { record("enterFirst", args); },
            [this] { log.push_back("exitFirst in " + state); });
        defineState("Second", [this](const StateArgs& args) { record("enterSecond", args); });
        defineState("Looping", [this](const StateArgs&) {
            if (loops-- > 0) {
                request("First");
            }
        });
    }

    std::vector<std::string> log;
    int loops = 0;
    int offEntered = 0;

protected:
    // Overriding enterOff replaces the base handler, which the death test below shows ends the
    // process.
    void enterOff() override { ++offEntered; }

private:
    void record(const std::string& what, const StateArgs& args) {
        // Only the argument count is logged: three arguments give "enterFirst/3".
        log.push_back(what + "/" + std::to_string(args.size()));
    }
};

TEST(FSM, StartsInOffWithoutRunningAHandler) {
    RecordingMachine machine;
    EXPECT_EQ(machine.state, "Off");
    EXPECT_EQ(machine.offEntered, 0);
    // The "Patch2" and "Two words" cases show that digits and spaces are outside this set.
    EXPECT_EQ(machine.valid_state_characters.size(), 53u);
}

TEST(FSM, ExitHandlerRunsBeforeTheStateChangesAndArgumentsReachEnter) {
    RecordingMachine machine;
    // StateArgs holds mixed types here: a string, a bool and a 64-bit integer.
    machine.request("First", {std::string("a"), true, std::int64_t{3}});
    machine.request("Second");
    EXPECT_EQ(machine.state, "Second");
    EXPECT_EQ(machine.log,
              (std::vector<std::string>{"enterFirst/3", "exitFirst in First", "enterSecond/0"}));
}

struct InvalidRequestCase {
    std::string target;
    std::vector<std::string> lines;
};

class FSMInvalidRequest : public ::testing::TestWithParam<InvalidRequestCase> {};

TEST_P(FSMInvalidRequest, WritesItsLineAndGoesToOff) {
    RecordingMachine machine;
    machine.request("First");
    // The capture starts after the first request, so only lines from the refused request are
    // compared.
    ScopedLineCapture capture;
    machine.request(GetParam().target);
    EXPECT_EQ(capture.lines(), GetParam().lines);
    EXPECT_EQ(machine.state, "Off");
    EXPECT_EQ(machine.offEntered, 1);
    // First's exit handler still runs on the way to Off.
    EXPECT_EQ(machine.log, (std::vector<std::string>{"enterFirst/0", "exitFirst in First"}));
}

// The empty name is reported as missing, not as invalid characters. Looping exists but is not a
// target of First, so it gets the transition message.
INSTANTIATE_TEST_SUITE_P(
    Checks, FSMInvalidRequest,
    ::testing::Values(
        InvalidRequestCase{"Patch2", {"Error: State Patch2 has invalid characters."}},
        InvalidRequestCase{"Two words", {"Error: State Two words has invalid characters."}},
        InvalidRequestCase{"Missing", {"Error: State Missing does not exist."}},
        InvalidRequestCase{"", {"Error: State  does not exist."}},
        InvalidRequestCase{"Lopping", {"Error: State Lopping does not exist."}},
        InvalidRequestCase{"Looping", {"Error: Cannot transition from First to Looping."}}));

TEST(FSM, RequestingTheCurrentStateDoesNothing) {
    RecordingMachine machine;
    machine.request("First");
    ScopedLineCapture capture;
    machine.request("First");
    // A request for the current state runs neither the exit nor the enter handler.
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"Error: Already in State First."});
    EXPECT_EQ(machine.state, "First");
    EXPECT_EQ(machine.log, std::vector<std::string>{"enterFirst/0"});
}

TEST(FSM, InvalidRequestWhileOffWritesTwoLines) {
    RecordingMachine machine;
    ScopedLineCapture capture;
    machine.request("Nope");
    // From Off, the fallback to Off finds the machine already there, which writes the second line
    // and skips enterOff.
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"Error: State Nope does not exist.",
                                                         "Error: Already in State Off."}));
    EXPECT_EQ(machine.offEntered, 0);
}

TEST(FSM, OffIsAllowedFromEveryState) {
    RecordingMachine machine;
    machine.request("First");
    machine.request("Second");
    ScopedLineCapture capture;
    // Off is in no state's target list yet is accepted silently.
    machine.request("Off");
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(machine.state, "Off");
    EXPECT_EQ(machine.offEntered, 1);
}

class TablelessMachine : public FSM {
public:
    TablelessMachine() {
        defineState("Alpha", [](const StateArgs&) {});
    }
    int offEntered = 0;

protected:
    void enterOff() override { ++offEntered; }
};

TEST(FSM, WithoutATableEveryRequestButOffIsRefused) {
    TablelessMachine machine;
    ScopedLineCapture capture;
    // With no table every request is refused, and the fallback to Off adds the second line.
    machine.request("Alpha");
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"Error: No transitions defined!",
                                                         "Error: Already in State Off."}));
    EXPECT_EQ(machine.state, "Off");
}

// A machine that bounces between two states many times, as a login queue does.
class ChainMachine : public FSM {
public:
    explicit ChainMachine(long steps) : remaining_(steps) {
        transitions = TransitionTable{{"Off", {"Ping"}}, {"Ping", {"Pong"}}, {"Pong", {"Ping"}}};
        defineState("Ping", [this](const StateArgs&) { step("Pong"); });
        defineState("Pong", [this](const StateArgs&) { step("Ping"); });
    }
    long transitionsRun = 0;

protected:
    void enterOff() override {}

private:
    // This request is made from inside an enter handler; the constant-stack test shows it does not
    // nest a new handler call on the stack.
    void step(const char* next) {
        ++transitionsRun;
        if (--remaining_ > 0) {
            request(next);
        }
    }
    long remaining_;
};

TEST(FSM, LongChainRunsAtConstantStackDepthOnASmallStack) {
    // 256 KiB of stack would overflow long before 100,000 nested handler calls.
    long ran = 0;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // A 256 KiB stack means 100,000 transitions can only finish if requests made in handlers run
    // after the handler returns.
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_t thread;
    // The unary plus turns the captureless lambda into the plain function pointer pthread_create
    // needs.
    auto body = +[](void* out) -> void* {
        ChainMachine machine(100000);
        machine.request("Ping");
        *static_cast<long*>(out) = machine.transitionsRun;
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, body, &ran), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    EXPECT_EQ(ran, 100000);
}

TEST(FSM, FailureInAHandlerEndsTheChainInThatState) {
    class Failing : public FSM {
    public:
        Failing() {
            transitions = TransitionTable{{"Off", {"Boom"}}, {"Boom", {"After"}}};
            // The exception ends the chain: the pending request for After never runs, and the
            // state stays Boom.
            defineState("Boom", [this](const StateArgs&) {
                request("After");
                throw std::runtime_error("boom");
            });
            defineState("After", [this](const StateArgs&) { reachedAfter = true; });
        }
        bool reachedAfter = false;
    };
    Failing machine;
    EXPECT_THROW(machine.request("Boom"), std::runtime_error);
    EXPECT_EQ(machine.state, "Boom");
    EXPECT_FALSE(machine.reachedAfter);
}

TEST(FSMDeathTest, BaseOffHandlerExitsWithStatusOne) {
    class Plain : public FSM {
    public:
        Plain() {
            // Plain keeps the base enterOff, so going to Off ends the process with status 1, even
            // though A lists no targets.
            transitions = TransitionTable{{"Off", {"A"}}, {"A", {}}};
            defineState("A", [](const StateArgs&) {});
        }
    };
    EXPECT_EXIT(
        {
            Plain machine;
            machine.request("A");
            machine.request("Off");
        },
        ::testing::ExitedWithCode(1), "");
}

} // namespace
} // namespace lks
