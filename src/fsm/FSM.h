#pragma once
// A small state machine base. States are found by name; a request checks the target and
// runs the old state's exit handler, then the new state's enter handler.
//
// Requests made by a handler are not carried out inside it: the machine records the request
// and carries it out once the handler has returned, so a chain of any length runs at a
// constant stack depth. No locking: one machine is driven from one thread.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/messagetypes.h"

namespace lks {

using StateArgs = std::vector<Value>;

class FSM {
public:
    using TransitionTable = std::map<std::string, std::vector<std::string>>;
    using EnterHandler = std::function<void(const StateArgs&)>;
    using ExitHandler = std::function<void()>;

    FSM();
    virtual ~FSM() = default;
    FSM(const FSM&) = delete;
    FSM& operator=(const FSM&) = delete;

    // Asks for a switch to `target`, passing `args` to its enter handler. Invalid requests
    // are reported on standard output and lead to Off; they never throw. A failure thrown by
    // a handler ends the chain and reaches the caller of the first request.
    void request(const std::string& target, StateArgs args = {});

    std::string state = "Off";
    std::optional<TransitionTable> transitions;
    std::set<char> valid_state_characters;

protected:
    // Defines the state `name` by its enter handler and, optionally, its exit handler.
    void defineState(const std::string& name, EnterHandler enter, ExitHandler exit = {});

    // The base Off handler ends the program with exit status 1.
    virtual void enterOff();

private:
    struct Request {
        std::string target;
        StateArgs args;
    };
    struct Handlers {
        EnterHandler enter;
        ExitHandler exit;
    };

    void carryOut(Request request);
    bool hasValidCharacters(const std::string& target) const;
    bool allowedFromCurrent(const std::string& target) const;

    std::map<std::string, Handlers> handlers_;
    std::optional<Request> pending_;
    bool inHandler_ = false;
};

} // namespace lks
