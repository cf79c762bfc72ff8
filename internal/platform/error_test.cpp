/*
 * Exercises errors as shared handles and Result as the carrier of a value or an error. The tests
 * keep apart what an error says and which error it is: texts may match while identities differ,
 * and the reverse.
 */
#include "internal/platform/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace telvora::platform {
namespace {

const Error kErrMissing = Error::Sentinel("hub: no existe");

TEST(ErrorTest, WrapPrefixesTextAndKeepsIdentityReachable) {
    const Error wrapped = Wrap("pgstore: conexión", Wrap("dial", kErrMissing));
    EXPECT_EQ(wrapped.Text(), "pgstore: conexión: dial: hub: no existe");
    EXPECT_TRUE(Is(wrapped, kErrMissing));
    // The search follows causes from the first argument only, so the order of the arguments
    // matters.
    EXPECT_FALSE(Is(kErrMissing, wrapped));
    ASSERT_NE(wrapped.Cause(), nullptr);
    EXPECT_EQ(wrapped.Cause()->Text(), "dial: hub: no existe");
}

TEST(ErrorTest, IdentityIsNotText) {
    // Each New allocates its own node, whereas the copy below shares the node of kErrMissing.
    const Error same_text = Error::New("hub: no existe");
    EXPECT_FALSE(Is(same_text, kErrMissing));
    const Error copy = kErrMissing;
    EXPECT_TRUE(Is(copy, kErrMissing));

    const Error renamed = Error::WithText("otro texto", kErrMissing);
    EXPECT_EQ(renamed.Text(), "otro texto");
    EXPECT_TRUE(Is(renamed, kErrMissing));
    EXPECT_FALSE(renamed.SameAs(kErrMissing));
}

Result<int> half(int value) {
    if (value % 2 != 0) {
        return Error::New("odd");
    }
    return value / 2;
}

TEST(ErrorTest, ResultCarriesValueOrError) {
    const Result<int> good = half(4);
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, 2);
    const Result<int> bad = half(3);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(), "odd");

    Result<std::unique_ptr<int>> owned = std::make_unique<int>(7);
    // Moving owned selects the rvalue operator*, without which the move-only pointer could not be
    // taken out.
    std::unique_ptr<int> taken = *std::move(owned);
    EXPECT_EQ(*taken, 7);

    const Status ok;
    EXPECT_TRUE(ok);
    const Status failed = kErrMissing;
    ASSERT_FALSE(failed);
    EXPECT_TRUE(Is(failed.error(), kErrMissing));
}

}  // namespace
}  // namespace telvora::platform
