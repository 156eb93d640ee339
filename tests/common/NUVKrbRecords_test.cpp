/*
 * Principal and policy records are turned into byte images and back: princ2str and str2princ,
 * policy2str and str2policy, and CNUVKrbPolicy::Assign. Expected images are built from raw integer
 * bytes in the host's order, and strings carry an 8-byte length in front. The record's name is
 * passed apart from the image. Empty arguments are refused with ENUVCheckError and malformed
 * images with ENUVError, both saying "RPC Protocol error.", and null pointers are check errors
 * too.
 */
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "NUVKrbRecords.h"
#include "TestUtils.h"

using namespace NUV;

namespace {

template <typename T>
std::string Bytes(T value)
{
    // Copies the value's memory as it stands, so the expected images are in the host's byte order.
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

std::string PolicyImage(std::initializer_list<uint32_t> fields)
{
    // Ten 32-bit fields make 40 bytes, the size of the policy image used in the refusal cases.
    std::string out;
    for (uint32_t f : fields)
        out += Bytes(f);
    return out;
}

// Empty input is refused as a check error, bad data as a plain ENUVError;
// both say "RPC Protocol error.".
void ExpectProtocolError(const std::function<void()>& call, const char* what, bool empty)
{
    // ErrorOfClass names the exception class the call must throw.
    if (empty)
        EXPECT_EQ(nuvtest::ErrorOfClass<ENUVCheckError>(call), "Check error RPC Protocol error.")
            << what;
    else
        EXPECT_EQ(nuvtest::ErrorOfClass<ENUVError>(call), "RPC Protocol error.") << what;
}

} // namespace

TEST(KrbPrincipalForm, DefaultAndWithPolicy)
{
    auto principal = std::make_shared<CNUVKrbPrincipal>();
    // A default principal with no policy is 72 zero bytes.
    EXPECT_EQ(princ2str(principal), std::string(72, '\0'));

    principal->policy = "default";
    principal->princ_expire_time = -1;
    principal->last_failed = 0x0102030405060708;
    principal->attributes = 0x240;
    principal->max_renewable_life = 604800;
    // The image is an 8-byte policy length of 7 and "default", an 8-byte expire time of -1, 32
    // zero bytes, the 8-byte last_failed, and four 32-bit fields with attributes second and
    // max_renewable_life last.
    const std::string image = Bytes<uint64_t>(7) + "default" + Bytes<int64_t>(-1) +
                              std::string(32, '\0') + Bytes<int64_t>(0x0102030405060708) +
                              Bytes<uint32_t>(0) + Bytes<uint32_t>(0x240) + Bytes<uint32_t>(0) +
                              Bytes<uint32_t>(604800);
    // 8 + 7 + 8 + 32 + 8 + 16 gives 79, the default's 72 bytes plus the 7 name bytes.
    ASSERT_EQ(image.size(), 79u);
    EXPECT_EQ(princ2str(principal), image);

    auto back = str2princ("alice@EXAMPLE.TEST", image);
    EXPECT_EQ(back->name, "alice@EXAMPLE.TEST");
    // The version is not in the image, yet the record read back carries 2.
    EXPECT_EQ(back->version, 2u);
    EXPECT_EQ(back->policy, "default");
    EXPECT_EQ(back->princ_expire_time, -1);
    EXPECT_EQ(back->last_failed, 0x0102030405060708);
    EXPECT_EQ(back->attributes, 0x240u);
    EXPECT_EQ(back->max_renewable_life, 604800u);
    EXPECT_TRUE(back->strings.empty());
}

TEST(KrbPrincipalForm, TheNameIsNotInTheForm)
{
    const std::string image(72, '\0');
    auto a = str2princ("a", image);
    auto b = str2princ("b", image);
    EXPECT_EQ(a->name, "a");
    EXPECT_EQ(b->name, "b");
    // Two names over one image give equal images, because the name is not written.
    EXPECT_EQ(princ2str(a), princ2str(b));
}

TEST(KrbPolicyForm, DefaultImageAndRoundTrip)
{
    auto policy = std::make_shared<CNUVKrbPolicy>();
    // The default policy's first field is 2, and its fourth and fifth fields are 1.
    EXPECT_EQ(policy2str(policy), PolicyImage({2, 0, 0, 1, 1, 0, 0, 0, 0, 0}));

    policy->version = 1;
    policy->max_life = 7776000;
    policy->lockout_duration = 600;
    const std::string image = policy2str(policy);
    EXPECT_EQ(image, PolicyImage({1, 0, 7776000, 1, 1, 0, 0, 0, 0, 600}));
    // Bytes past the 40 that a policy takes are not read.
    auto back = str2policy("strict", image + "trailing bytes are ignored");
    EXPECT_EQ(back->name, "strict");
    EXPECT_EQ(back->version, 1u);
    EXPECT_EQ(back->max_life, 7776000u);
    EXPECT_EQ(back->lockout_duration, 600u);
}

TEST(KrbPolicyAssign, TakesNameAndValuesButNotTheVersion)
{
    auto from = str2policy("strict", PolicyImage({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    auto to = std::make_shared<CNUVKrbPolicy>();
    to->Assign(*from);
    EXPECT_EQ(to->name, "strict");
    // The receiving record keeps its default version 2, while the name and the nine other fields
    // are copied.
    EXPECT_EQ(policy2str(to), PolicyImage({2, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST(KrbRecordForms, RefusedInputs)
{
    const std::string principal(72, '\0');
    const std::string policy(40, '\0');
    // A length of all ones, which wraps when added to the read position.
    const std::string hugeLength = Bytes<uint64_t>(~0ull) + std::string(64, '\0');
    const std::string pastTheEnd = Bytes<uint64_t>(100) + "short" + std::string(64, '\0');
    // A name length of 16384 with that many bytes present; the principal is still refused as above
    // the string limit.
    const std::string aboveTheLimit = Bytes<uint64_t>(16384) + std::string(16384 + 64, 'x');
    struct Case {
        const char* what;
        std::function<void()> call;
        bool empty; // an empty argument, not bad data
    };
    const Case cases[] = {
        {"principal without a name", [&] { str2princ("", principal); }, true},
        {"principal without data", [&] { str2princ("p", ""); }, true},
        {"policy without a name", [&] { str2policy("", policy); }, true},
        {"policy without data", [&] { str2policy("p", ""); }, true},
        {"principal cut in its times", [&] { str2princ("p", principal.substr(0, 30)); }, false},
        {"principal cut in its last field", [&] { str2princ("p", principal.substr(0, 71)); },
         false},
        {"policy cut short", [&] { str2policy("p", policy.substr(0, 39)); }, false},
        {"length that wraps", [&] { str2princ("p", hugeLength); }, false},
        {"length past the end", [&] { str2princ("p", pastTheEnd); }, false},
        {"policy name above the string limit", [&] { str2princ("p", aboveTheLimit); }, false},
    };
    for (const Case& c : cases)
        ExpectProtocolError(c.call, c.what, c.empty);
}

TEST(KrbRecordForms, EmptyPointersAreCheckErrors)
{
    EXPECT_THROW(princ2str(nullptr), ENUVCheckError);
    EXPECT_THROW(policy2str(nullptr), ENUVCheckError);
    try {
        // Called again to read the message, which names princ2str as the function given the empty
        // argument.
        princ2str(nullptr);
    } catch (const ENUVCheckError& e) {
        EXPECT_STREQ(e.msg(), "Check error Argument is empty for 'princ2str'.");
    }
}
