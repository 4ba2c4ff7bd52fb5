/*
 * Drives the state machine: the constructor allows letters and underscore in state names and
 * defines Off. request drains queued requests one at a time through carryOut, which checks each
 * target, falls back to Off on a failed check, and runs the exit then the enter handler with
 * inHandler_ set, so any request they make is only queued.
 */
#include "fsm/FSM.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "config/localizer.h"
#include "platform/console.h"

namespace lks {
namespace {

const std::string kOff = "Off";

// Sets the flag for its own lifetime and clears it again even when a handler throws, so later
// requests are carried out instead of queued.
struct HandlerScope {
    explicit HandlerScope(bool& flag) : flag_(flag) { flag_ = true; }
    ~HandlerScope() { flag_ = false; }
    bool& flag_;
};

} // namespace

FSM::FSM() {
    for (char c = 'A'; c <= 'Z'; ++c) {
        valid_state_characters.insert(c);
    }
    for (char c = 'a'; c <= 'z'; ++c) {
        valid_state_characters.insert(c);
    }
    valid_state_characters.insert('_');
    handlers_[kOff] = Handlers{[this](const StateArgs&) { enterOff(); }, {}};
}

void FSM::defineState(const std::string& name, EnterHandler enter, ExitHandler exit) {
    handlers_[name] = Handlers{std::move(enter), std::move(exit)};
}

void FSM::enterOff() {
    std::exit(1);
}

void FSM::request(const std::string& target, StateArgs args) {
    // Across one exit and enter handler pair only one request may be recorded; a second throws
    // logic_error, which ends the chain.
    if (inHandler_) {
        if (pending_) {
            throw std::logic_error("A state handler made more than one request");
        }
        pending_ = Request{target, std::move(args)};
        return;
    }
    pending_ = Request{target, std::move(args)};
    try {
        while (pending_) {
            Request next = std::move(*pending_);
            pending_.reset();
            carryOut(std::move(next));
        }
    } catch (...) {
        // Dropped so that a request left behind by a failed chain never runs on a later call.
        pending_.reset();
        throw;
    }
}

bool FSM::hasValidCharacters(const std::string& target) const {
    return std::all_of(target.begin(), target.end(),
                       [this](char c) { return valid_state_characters.count(c) != 0; });
}

bool FSM::allowedFromCurrent(const std::string& target) const {
    // Off is reachable from every state, even one with no row in the table.
    if (target == kOff) {
        return true;
    }
    const auto row = transitions->find(state);
    if (row == transitions->end()) {
        return false;
    }
    return std::find(row->second.begin(), row->second.end(), target) != row->second.end();
}

void FSM::carryOut(Request request) {
    // A failed check replaces the request with one for Off, which passes the same checks.
    for (;;) {
        const std::string& target = request.target;
        std::string failure;
        if (target != kOff && !transitions) {
            failure = "Error: No transitions defined!";
        } else if (!hasValidCharacters(target)) {
            failure = text::fill("Error: State %s has invalid characters.", {target});
        } else if (handlers_.count(target) == 0) {
            failure = text::fill("Error: State %s does not exist.", {target});
        } else if (target == state) {
            writeLine(text::fill("Error: Already in State %s.", {target}));
            return;
        } else if (!allowedFromCurrent(target)) {
            failure = text::fill("Error: Cannot transition from %s to %s.", {state, target});
        }
        if (failure.empty()) {
            break;
        }
        writeLine(failure);
        request = Request{kOff, {}};
    }

    // Set before the exit handler, so a request made there also waits until the enter handler has
    // returned.
    HandlerScope scope(inHandler_);
    if (const Handlers& leaving = handlers_.at(state); leaving.exit) {
        leaving.exit();
    }
    // Updated before the enter handler runs, so any request it makes is checked from the new
    // state.
    state = request.target;
    handlers_.at(state).enter(request.args);
}

} // namespace lks
