/*
 * Checks a token built from an optional flag and an optional generation counter, then a watch that
 * asks a question repeatedly and turns the answer into such a token. runUntilCancelled plays the
 * engine: it polls the token and leaves by exception when the token fires. The tokens hold
 * pointers to atomics local to each test, so those atomics must outlive the last check made
 * through the token.
 */
#include "runtime/cancellation.h"
#include "runtime/cancel_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <string>
#include <thread>
#include <type_traits>

namespace {

using velmora::runtime::CancellationToken;
using velmora::runtime::isCancelled;
using velmora::runtime::OperationCancelled;
using velmora::runtime::throwIfCancelled;

// A stand-in engine: checks its token at every step and gives up only by throwing.
std::uint64_t runUntilCancelled(const CancellationToken& token, std::uint64_t maxSteps) {
    std::uint64_t steps = 0;
    // The check runs before the step is counted, so a token that has fired beforehand throws with
    // no step done.
    for (; steps < maxSteps; ++steps) throwIfCancelled(token);
    return steps;
}

TEST(CancellationToken, NullTokenNeverFires) {
    const CancellationToken token;
    EXPECT_FALSE(isCancelled(token));
    EXPECT_EQ(runUntilCancelled(token, 100000), 100000U);
}

TEST(CancellationToken, FiresOnFlagOrMovedGeneration) {
    std::atomic<bool> flag{false};
    std::atomic<std::uint64_t> generation{7};
    // The last field is the generation the token was made for; it fires once the counter holds
    // something other than 7.
    const CancellationToken token{&flag, &generation, 7};
    EXPECT_FALSE(isCancelled(token));

    flag = true;
    EXPECT_TRUE(isCancelled(token));
    // Clearing the flag makes the token quiet again: it keeps no memory of having fired and reads
    // both sources afresh.
    flag = false;
    EXPECT_FALSE(isCancelled(token));

    generation = 8;
    EXPECT_TRUE(isCancelled(token));
    // The counter stands at 8 by now, but a null pointer takes it out of the decision.
    const CancellationToken flagOnly{&flag, nullptr, 0};
    EXPECT_FALSE(isCancelled(flagOnly));
}

TEST(CancellationToken, GenerationMovedBeforeStartThrowsAtFirstCheckpoint) {
    std::atomic<std::uint64_t> generation{3};
    const CancellationToken token{nullptr, &generation, 2};
    std::uint64_t steps = 0;
    EXPECT_THROW(steps = runUntilCancelled(token, 10), OperationCancelled);
    EXPECT_EQ(steps, 0U);
}

TEST(CancellationToken, FlagSetByAnotherThreadStopsTheEngine) {
    std::atomic<bool> flag{false};
    const CancellationToken token{&flag, nullptr, 0};
    std::thread requester([&flag] { flag.store(true); });
    std::string message;
    try {
        // The step limit is out of reach in practice, so the loop ends through the flag set by the
        // other thread.
        runUntilCancelled(token, UINT64_MAX);
    } catch (const std::exception& error) {
        message = error.what();
    }
    // A std::thread still joinable at its destruction would end the program, so the join comes
    // before the assertion.
    requester.join();
    EXPECT_EQ(message, "Velmora operation cancelled.");
}

TEST(OperationCancelled, IsACopyableStandardException) {
    static_assert(std::is_base_of_v<std::exception, OperationCancelled>);
    static_assert(std::is_nothrow_default_constructible_v<OperationCancelled>);
    const OperationCancelled original;
    const OperationCancelled copy = original;
    EXPECT_STREQ(copy.what(), "Velmora operation cancelled.");
}

// A watch turns a question into a token: it fires once the question answers
// yes, which stops an engine testing the token; a question that stays no, or
// none at all, never fires it, and the watch ends with its scope.
TEST(CancelWatch, FiresItsTokenOnceTheQuestionAnswersYes) {
    std::atomic<int> asked{0};
    // Answers no, no, yes: the count reaches 3 on the third call.
    const std::function<bool()> third = [&asked] { return ++asked >= 3; };
    {
        const velmora::runtime::CancelWatch watch(third, std::chrono::milliseconds(1));
        EXPECT_THROW(runUntilCancelled(watch.token(), UINT64_MAX), OperationCancelled);
        EXPECT_TRUE(watch.fired());
    }
    EXPECT_EQ(asked.load(), 3);  // no question once it has fired

    std::atomic<int> noes{0};
    const std::function<bool()> never = [&noes] {
        ++noes;
        return false;
    };
    {
        const velmora::runtime::CancelWatch watch(never, std::chrono::milliseconds(1));
        while (noes.load() < 3) std::this_thread::yield();
        EXPECT_FALSE(isCancelled(watch.token()));
    }
    // Read after the watch has ended; the 5 ms wait spans several 1 ms periods, so a poller still
    // alive would raise the count.
    const int afterScope = noes.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(noes.load(), afterScope);

    const std::function<bool()> none;
    // Calling an empty std::function throws, so the watch has to notice that there is nothing to
    // ask.
    const velmora::runtime::CancelWatch idle(none);
    EXPECT_FALSE(isCancelled(idle.token()));
    EXPECT_EQ(runUntilCancelled(idle.token(), 1000), 1000u);
}

}  // namespace
