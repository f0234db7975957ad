#pragma once

// A report's bytes as an iterator type of each including file's own (an unnamed namespace):
// ReportHandler's template walk over them is then instantiated with internal linkage, and
// libkiv.so, which the including code may be part of, exports none of it.

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace {

class ReportBytes {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::uint8_t;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::uint8_t*;
    using reference = const std::uint8_t&;

    ReportBytes() = default;
    explicit ReportBytes(const std::uint8_t* at) : at_(at) {}
    reference operator*() const { return *at_; }
    pointer operator->() const { return at_; }
    ReportBytes& operator++() {
        ++at_;
        return *this;
    }
    ReportBytes operator++(int) {
        const ReportBytes before = *this;
        ++at_;
        return before;
    }
    friend bool operator==(const ReportBytes&, const ReportBytes&) = default;

private:
    const std::uint8_t* at_ = nullptr;
};

} // namespace
