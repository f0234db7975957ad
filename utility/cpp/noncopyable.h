#pragma once

namespace Tabrix {

/// Empty base that forbids copying; every transport derives from it.
class noncopyable {
protected:
    noncopyable() = default;
    ~noncopyable() = default;

public:
    noncopyable(const noncopyable&) = delete;
    noncopyable& operator=(const noncopyable&) = delete;
};

} // namespace Tabrix
