// Work handed to a detached thread runs off the caller's thread, and what it
// holds is released on that thread once it has run.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "os.h"

namespace {

struct ReportsRelease {
    explicit ReportsRelease(std::promise<void>* released) : released_(released) {}
    ~ReportsRelease() { released_->set_value(); }
    ReportsRelease(const ReportsRelease&) = delete;
    ReportsRelease& operator=(const ReportsRelease&) = delete;

private:
    std::promise<void>* released_;
};

TEST(DetachedThread, RunsTheWorkElsewhereAndThenReleasesIt) {
    std::promise<std::thread::id> ran;
    std::promise<void> released;
    std::future<std::thread::id> ranOn = ran.get_future();
    std::future<void> releasedOn = released.get_future();
    auto held = std::make_shared<ReportsRelease>(&released);
    velmora::os::startDetachedThread([held, &ran] { ran.set_value(std::this_thread::get_id()); });
    held.reset();

    ASSERT_EQ(ranOn.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_NE(ranOn.get(), std::this_thread::get_id());
    // Released only when the thread has destroyed its work, whichever of the
    // two copies goes last.
    ASSERT_EQ(releasedOn.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

}  // namespace
