#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "NUVException.h"
#include "TestUtils.h"
#include "NUVBaseValidators.h"
#include "NUVCore.h"
#include "NUVSignals.h"

using namespace NUV;
using nuvtest::ErrorOf;
using testing::ElementsAre;

namespace {

class BaseValidatorsTest : public testing::Test {
protected:
    void TearDown() override { RestoreSignalHandlers(); }
    CNUVCore core;
};

nuv_string_list Registered(INUVCore& core)
{
    nuv_string_list names;
    core.EnumerateValidators(names);
    return names;
}

TEST_F(BaseValidatorsTest, RegistrationStopsAtTheFirstNameTaken)
{
    RegisterBaseValidators(core);
    EXPECT_THAT(Registered(core), ElementsAre("DNSName", "DomainName", "Path", "PolicyLifeTime"));
    EXPECT_EQ(ErrorOf([&] { RegisterBaseValidators(core); }), "Validator 'Path' already exists.");

    // Those before the taken name stay, the rest are not made.
    CNUVCore partial;
    partial.AddValidator(std::make_shared<CNUVDomainNameValidator>(partial));
    EXPECT_EQ(ErrorOf([&] { RegisterBaseValidators(partial); }),
              "Validator 'DomainName' already exists.");
    EXPECT_THAT(Registered(partial), ElementsAre("DomainName", "Path", "PolicyLifeTime"));
}

std::string PathRefusal(const std::string& path)
{
    return "Incorrect path '" + path +
           "'.\nShould be an absolute path. Should not contain any exotic characters.\n"
           "Characters allowed: latin letters, digits, '-', '_'.\n"
           "Constructs like '..' and '//' are not allowed.";
}

std::string LifeTimeRefusal(const std::string& shown)
{
    return "Incorrect lifetime parameter '" + shown +
           "'. Should be in form: NNd (for days) or NNh (for hours) or NNm (for minutes).";
}

std::string DomainRefusal(const std::string& domain)
{
    return "Incorrect name of object domain '" + domain +
           "'.\nMay contain latin letters, digits, '-', '.'. Must have prefix of a period(.).";
}

std::string DnsRefusal(const std::string& name)
{
    return "Incorrect name of object DNS name '" + name +
           "'.\nMay contain maximum 255 octets with maximum 63 octets between separators.";
}

std::string Repeat(const std::string& part, size_t times)
{
    std::string text;
    for (size_t i = 0; i < times; ++i)
        text += part;
    return text;
}

TEST_F(BaseValidatorsTest, EachValidatorAcceptsItsFormAndExplainsARefusal)
{
    RegisterBaseValidators(core);
    struct Case {
        const char* validator;
        std::string value;
        std::string out; // accepted: what `out` receives (as text); empty for no `out`
        std::string error; // empty: accepted
    };
    const std::string label63(63, 'a');
    const std::string name255 = Repeat("a.", 127) + "a";
    const std::string name256 = Repeat("a.", 128);
    const Case cases[] = {
        {"Path", "/", "/", ""},
        {"Path", "/.hidden/x", "/.hidden/x", ""},
        {"Path", "/srv/дом/ё", "/srv/дом/ё", ""},
        {"Path", "relative", "", PathRefusal("relative")},
        {"Path", "/a/../b", "", PathRefusal("/a/../b")},
        {"Path", "//a", "", PathRefusal("//a")},
        {"Path", "/a b", "", PathRefusal("/a b")},
        {"Path", "/a*b", "", PathRefusal("/a*b")},
        {"Path", "/Ґ", "", PathRefusal("/Ґ")}, // its first byte lies beyond the class
        {"Path", "", "", PathRefusal("")},

        {"PolicyLifeTime", "45s", "45", ""},
        {"PolicyLifeTime", "10m", "600", ""},
        {"PolicyLifeTime", "10h", "36000", ""},
        {"PolicyLifeTime", "7d", "604800", ""},
        {"PolicyLifeTime", "0s", "0", ""},
        {"PolicyLifeTime", "10", "", LifeTimeRefusal("10")},
        {"PolicyLifeTime", "10D", "", LifeTimeRefusal("10D")},
        {"PolicyLifeTime", "+10d", "", LifeTimeRefusal("+10d")},
        {"PolicyLifeTime", "-1d", "", LifeTimeRefusal("-1d")},
        {"PolicyLifeTime", " 10d", "", LifeTimeRefusal(" 10d")},
        {"PolicyLifeTime", "d", "", LifeTimeRefusal("d")},
        // Lifetimes that do not fit an int are refused, not wrapped.
        {"PolicyLifeTime", "24855d", "2147472000", ""},
        {"PolicyLifeTime", "24856d", "", LifeTimeRefusal("24856d")},
        {"PolicyLifeTime", "596523h", "2147482800", ""},
        {"PolicyLifeTime", "596524h", "", LifeTimeRefusal("596524h")},
        {"PolicyLifeTime", "35791394m", "2147483640", ""},
        {"PolicyLifeTime", "35791395m", "", LifeTimeRefusal("35791395m")},
        {"PolicyLifeTime", "2147483647s", "2147483647", ""},
        {"PolicyLifeTime", "2147483648s", "", LifeTimeRefusal("2147483648s")},
        {"PolicyLifeTime", "99999999999999999999d", "", LifeTimeRefusal("99999999999999999999d")},

        {"DomainName", ".example.org", "", ""},
        {"DomainName", ".a-b.c1", "", ""},
        {"DomainName", "example.org", "", DomainRefusal("example.org")},
        {"DomainName", ".", "", DomainRefusal(".")},
        {"DomainName", ".Example.org", "", DomainRefusal(".Example.org")},
        {"DomainName", ".ex_ample.org", "", DomainRefusal(".ex_ample.org")},
        {"DomainName", "", "", DomainRefusal("")},

        {"DNSName", "", "", ""},
        {"DNSName", "DC1.Example.Org", "", ""},
        {"DNSName", ".a..b.", "", ""},
        {"DNSName", name255, "", ""},
        {"DNSName", name256, "", DnsRefusal(name256)},
        {"DNSName", label63 + ".org", "", ""},
        {"DNSName", label63 + "a.org", "", DnsRefusal(label63 + "a.org")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.validator) + " '" + c.value + "'");
        const CNUVValidatorPtr validator = core.GetValidator(c.validator);
        std::string path = "untouched";
        int seconds = -1;
        void* out = nullptr;
        if (validator->name() == "Path")
            out = &path;
        else if (validator->name() == "PolicyLifeTime")
            out = &seconds;
        const bool accepted = validator->Validate(&c.value, nullptr, out);
        EXPECT_EQ(accepted, c.error.empty());
        EXPECT_EQ(validator->error(), c.error.empty() ? "No error" : c.error);
        if (!accepted || out == nullptr)
            continue;
        EXPECT_EQ(out == &path ? path : std::to_string(seconds), c.out);
    }
}

TEST_F(BaseValidatorsTest, ALifetimeMessageShowsTheExtraText)
{
    RegisterBaseValidators(core);
    const std::string value = "24856d";
    std::string error;
    int seconds = 7;
    EXPECT_FALSE(core.ValidateValue("PolicyLifeTime", &value, "TICKET_MAX_LIFE", &seconds, &error));
    EXPECT_EQ(error, LifeTimeRefusal("TICKET_MAX_LIFE"));
    EXPECT_EQ(seconds, 7) << "a refusal leaves the output alone";
}

TEST_F(BaseValidatorsTest, ANullValueIsRefusedWithAnException)
{
    RegisterBaseValidators(core);
    for (const std::string& name : Registered(core)) {
        SCOPED_TRACE(name);
        EXPECT_THROW(core.GetValidator(name)->Validate(nullptr, nullptr, nullptr),
                     ENUVOutOfMemory);
    }
}

} // namespace
