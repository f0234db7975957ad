/*
 * Tests unique_handle with traits whose pointer is an int and whose close records each value in
 * closed, so a test reads what was closed and in what order. Zero and -1 are both invalid and must
 * never be closed.
 */
#include "utility/cpp/unique_handle.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Shared by all tests and emptied in SetUp, so each test sees only its own closes.
std::vector<int> closed;

// Two invalid values, like a Win32 handle (null and INVALID_HANDLE_VALUE).
struct test_traits {
    using pointer = int;
    static constexpr pointer invalid() noexcept { return 0; }
    static bool isValid(pointer value) noexcept { return value != 0 && value != -1; }
    static void close(pointer value) noexcept { closed.push_back(value); }
};
using test_handle = Tabrix::unique_handle<test_traits>;

void openInto(int* out) { *out = 42; }

class UniqueHandle : public ::testing::Test {
protected:
    void SetUp() override { closed.clear(); }
};

} // namespace

// A default handle, a -1 handle and a 7 handle leave scope; only 7 is closed, and only once.
TEST_F(UniqueHandle, ClosesValidValuesOnlyAndOnce) {
    { test_handle none; }
    { test_handle invalid(-1); }
    { test_handle valid(7); }
    EXPECT_EQ(closed, std::vector<int>{7});
}

TEST_F(UniqueHandle, ResetClosesTheOldValueReleaseGivesItUp) {
    test_handle handle(1);
    handle.reset(2);
    EXPECT_EQ(closed, std::vector<int>{1});
    // release hands 2 back without closing it, so the empty reset afterwards closes nothing.
    EXPECT_EQ(handle.release(), 2);
    EXPECT_FALSE(handle.valid());
    handle.reset();
    EXPECT_EQ(closed, std::vector<int>{1});
}

TEST_F(UniqueHandle, MoveTransfersOwnership) {
    test_handle first(3);
    test_handle second(std::move(first));
    EXPECT_FALSE(first.valid());
    test_handle third(4);
    third = std::move(second);
    EXPECT_EQ(closed, std::vector<int>{4});
    EXPECT_EQ(third.get(), 3);
}

TEST_F(UniqueHandle, OutParameterWritesIntoTheHolder) {
    test_handle handle(5);
    // out() closes the held 5 before the callee writes 42 into the holder.
    openInto(handle.out());
    EXPECT_EQ(closed, std::vector<int>{5});
    EXPECT_EQ(handle.get(), 42);
}
