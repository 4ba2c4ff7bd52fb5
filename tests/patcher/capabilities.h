#pragma once
// The tests run as root here, and root may write any file. To see what a player sees with a
// read-only game file, the calling thread gives up the capability to override file
// permissions for as long as this object lives.

namespace lks::testing {

class WithoutPermissionOverride {
public:
    WithoutPermissionOverride();
    ~WithoutPermissionOverride();
    WithoutPermissionOverride(const WithoutPermissionOverride&) = delete;
    WithoutPermissionOverride& operator=(const WithoutPermissionOverride&) = delete;

private:
    unsigned saved_[2] = {0, 0};
    bool changed_ = false;
};

} // namespace lks::testing
