/*
 * Exercises the validators that RegisterBaseValidators adds to a CNUVCore, comparing every result
 * and every refusal message exactly. The first fixture gives each test a fresh core without loaded
 * settings; it checks registration order, the validators that work without settings, and the
 * exceptions for a null value or missing settings. The derived fixture writes a configuration
 * file, registers the validators and then loads the settings, so checks see the domain
 * ".example.org" and the server "dc1.example.org". Later tests change settings in memory between
 * checks, feed bad patterns, and split and join host names with ParseHostName and UnparseHostName.
 */
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "NUVException.h"
#include "TestUtils.h"
#include "NUVBaseValidators.h"
#include "NUVCore.h"
#include "NUVSignals.h"
#include "Sandbox.h"

using namespace NUV;
using nuvtest::ErrorOf;
using testing::ElementsAre;

namespace {

// Each test gets its own core, so validators registered in one test never reach another;
// RestoreSignalHandlers runs after every test, including those of the derived fixture.
class BaseValidatorsTest : public testing::Test {
protected:
    void TearDown() override { RestoreSignalHandlers(); }
    CNUVCore core;
};

// Returns the names the core reports; the tests below expect them in alphabetical order rather
// than in registration order.
nuv_string_list Registered(INUVCore& core)
{
    nuv_string_list names;
    core.EnumerateValidators(names);
    return names;
}

// The registration order, which is part of the contract.
const std::vector<std::string> kOrder = {
    "UserName", "GroupName", "ServiceName", "Path", "Gecos", "PolicyName", "PolicyLifeTime",
    "TaskHistory", "HiddenPrincipals", "HostName", "DomainName", "HostFlags", "SvcGroupName",
    "HostGroupName", "LogTemplate", "DNSName", "DocumentName",
};

// The second call fails on UserName, the first name in kOrder, so a registration that meets a
// taken name throws at once instead of skipping it.
TEST_F(BaseValidatorsTest, RegistrationStopsAtTheFirstNameTaken)
{
    RegisterBaseValidators(core);
    // All 17 names in kOrder, sorted.
    EXPECT_THAT(Registered(core),
                ElementsAre("DNSName", "DocumentName", "DomainName", "Gecos", "GroupName",
                            "HiddenPrincipals", "HostFlags", "HostGroupName", "HostName",
                            "LogTemplate", "Path", "PolicyLifeTime", "PolicyName", "ServiceName",
                            "SvcGroupName", "TaskHistory", "UserName"));
    // The whole set is already present, so the very first name collides.
    EXPECT_EQ(ErrorOf([&] { RegisterBaseValidators(core); }),
              "Validator 'UserName' already exists.");

    // Those before the taken name stay, the rest are not made: a name taken
    // at each position shows the whole order.
    for (size_t taken = 0; taken < kOrder.size(); ++taken) {
        // Names the pre-taken validator in any failure message.
        SCOPED_TRACE(kOrder[taken]);
        CNUVCore partial;
        // A plain CNUVValidator holds the name before registration starts, so the collision
        // happens at that position.
        partial.AddValidator(std::make_shared<CNUVValidator>(kOrder[taken], partial));
        EXPECT_EQ(ErrorOf([&] { RegisterBaseValidators(partial); }),
                  "Validator '" + kOrder[taken] + "' already exists.");
        // The names before the taken one were added by RegisterBaseValidators, and the taken one
        // was added by hand; e.g. taken = 2 (ServiceName) gives UserName, GroupName and
        // ServiceName, three names in all.
        nuv_string_list expected(kOrder.begin(), kOrder.begin() + taken + 1);
        // Sorted to match the alphabetical listing from Registered.
        expected.sort();
        EXPECT_EQ(Registered(partial), expected);
    }
}

// The refusal builders below reproduce each validator's text exactly, so any change of wording in
// a validator must be made here as well.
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

// The limits in the text are the ones the DNSName cases test: 255 octets overall and 63 between
// separators.
std::string DnsRefusal(const std::string& name)
{
    return "Incorrect name of object DNS name '" + name +
           "'.\nMay contain maximum 255 octets with maximum 63 octets between separators.";
}

// Concatenates `part` `times` times; zero times gives an empty string.
std::string Repeat(const std::string& part, size_t times)
{
    std::string text;
    for (size_t i = 0; i < times; ++i)
        text += part;
    return text;
}

// Only these four validators are used here, and they work on a core whose settings were never
// loaded.
TEST_F(BaseValidatorsTest, EachValidatorAcceptsItsFormAndExplainsARefusal)
{
    RegisterBaseValidators(core);
    // One row per check; a row is accepted exactly when `error` is empty.
    struct Case {
        const char* validator;
        std::string value;
        std::string out; // accepted: what `out` receives (as text); empty for no `out`
        std::string error; // empty: accepted
    };
    // One label of the largest length that is allowed; one more 'a' gives the refused case.
    const std::string label63(63, 'a');
    // 127 × "a." plus "a" is 255 octets in labels of one octet, the longest name accepted.
    const std::string name255 = Repeat("a.", 127) + "a";
    // 128 × "a." is 256 octets, one over the limit.
    const std::string name256 = Repeat("a.", 128);
    // The lifetime rows pin the int limit (2147483647): 24855d is 24855 × 86400 = 2147472000 and
    // fits, while 24856d is 2147558400 and is refused; 596524h (2147486400) and 35791395m
    // (2147483700) are refused in the same way.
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
    // Each row uses the same core; error() is read right after Validate, so a stale message from
    // an earlier row cannot pass for the current one.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.validator) + " '" + c.value + "'");
        const CNUVValidatorPtr validator = core.GetValidator(c.validator);
        // Sentinel values, so an output the validator never wrote shows up as a mismatch.
        std::string path = "untouched";
        int seconds = -1;
        void* out = nullptr;
        // Only Path and PolicyLifeTime get an output pointer; DomainName and DNSName are called
        // with a null output.
        if (validator->name() == "Path")
            out = &path;
        else if (validator->name() == "PolicyLifeTime")
            out = &seconds;
        // With a null second argument the refusal message quotes the value itself (the next test
        // passes text in that place).
        const bool accepted = validator->Validate(&c.value, nullptr, out);
        EXPECT_EQ(accepted, c.error.empty());
        // After an acceptance error() reads "No error", not an empty string.
        EXPECT_EQ(validator->error(), c.error.empty() ? "No error" : c.error);
        // The output is compared only when the validator accepted and was given somewhere to
        // write.
        if (!accepted || out == nullptr)
            continue;
        // Path writes the checked text; PolicyLifeTime writes seconds, e.g. "10h" gives 10 × 3600
        // = 36000.
        EXPECT_EQ(out == &path ? path : std::to_string(seconds), c.out);
    }
}

TEST_F(BaseValidatorsTest, ALifetimeMessageShowsTheExtraText)
{
    RegisterBaseValidators(core);
    const std::string value = "24856d";
    std::string error;
    int seconds = 7;
    // The third argument replaces the value in the message: the value "24856d" overflows, but the
    // error names "TICKET_MAX_LIFE".
    EXPECT_FALSE(core.ValidateValue("PolicyLifeTime", &value, "TICKET_MAX_LIFE", &seconds, &error));
    EXPECT_EQ(error, LifeTimeRefusal("TICKET_MAX_LIFE"));
    EXPECT_EQ(seconds, 7) << "a refusal leaves the output alone";
}

// Every registered validator, not just a sample, throws ENUVOutOfMemory on a null value pointer;
// the pattern accepts any line number in the message.
TEST_F(BaseValidatorsTest, ANullValueIsRefusedWithAnException)
{
    RegisterBaseValidators(core);
    for (const std::string& name : Registered(core)) {
        SCOPED_TRACE(name);
        EXPECT_THAT(nuvtest::ErrorOfClass<ENUVOutOfMemory>(
                        [&] { core.GetValidator(name)->Validate(nullptr, nullptr, nullptr); }),
                    testing::MatchesRegex("Out of memory in NUVBaseValidators\\.cpp:[0-9]+"
                                          "\\(Validate\\)"));
    }
}

// Unlike the validators in the earlier test, HiddenPrincipals throws ENUVCheckError instead of
// returning false when the core's settings were never loaded.
TEST_F(BaseValidatorsTest, HiddenPrincipalsNeedLoadedSettings)
{
    RegisterBaseValidators(core);
    const std::string name = "nfs/ws1.example.org";
    EXPECT_EQ(nuvtest::ErrorOfClass<ENUVCheckError>(
                  [&] { core.GetValidator("HiddenPrincipals")->Validate(&name, nullptr, nullptr); }),
              "Check error NUV settings aren't loaded.");
}

// ---------------------------------------------------------------------------
// Validators on a core whose settings were loaded from the main
// configuration file: domain ".example.org", server "dc1.example.org".

class LoadedValidatorsTest : public BaseValidatorsTest {
protected:
    // Order matters: the file must exist before LoadSettings reads it, and the validators are
    // registered first so that both fixtures start from the same set.
    void SetUp() override
    {
        // The next steps write under /etc, so the fixture runs only when NUV_REQUIRE_SANDBOX lets
        // it.
        NUV_REQUIRE_SANDBOX();
        // A failed mkdir stops SetUp, since writing the file would then fail as well.
        ASSERT_EQ(std::system("mkdir -p /etc/nuv"), 0);
        // DOMAIN and SERVER here are the values that the expectations below rely on, e.g. "ws1"
        // becomes "ws1.example.org".
        nuvtest::WriteFile("/etc/nuv/nuv.conf", "VERSION=1.7\nDOMAIN=.example.org\n"
                                                "SERVER=dc1.example.org\nCLIENT_ON=1\n"
                                                "SERVER_ON=0\nNETWORK_FS_TYPE=local\n");
        RegisterBaseValidators(core);
        core.LoadSettings();
    }

    // Validates with the output the validator fills, rendered as text ("" for
    // validators without output).
    bool Check(const std::string& validator, const std::string& value, std::string& out)
    {
        // Throws if the name is not registered; every name passed in is one of the registered
        // ones.
        CNUVValidator& checker = *core.GetValidator(validator);
        // These two fill a map; its entries are joined in key order as "key=value" with single
        // spaces, e.g. "domain=.example.org host=ws1 name=nfs". Text is appended, so the caller
        // must pass an empty `out`.
        if (validator == "ServiceName" || validator == "LogTemplate") {
            std::map<std::string, std::string> parts;
            const bool accepted = checker.Validate(&value, nullptr, &parts);
            for (const auto& part : parts)
                out += (out.empty() ? "" : " ") + part.first + "=" + part.second;
            return accepted;
        }
        // These two write their result straight into `out`.
        if (validator == "HostName" || validator == "Path")
            return checker.Validate(&value, nullptr, &out);
        if (validator == "TaskHistory" || validator == "PolicyLifeTime") {
            unsigned int number = 0; // an int for lifetimes; both are 32 bits
            // The number is rendered only on acceptance, so a refusal leaves `out` empty.
            const bool accepted = checker.Validate(&value, nullptr, &number);
            if (accepted)
                out = std::to_string(number);
            return accepted;
        }
        // The remaining validators take no output.
        return checker.Validate(&value, nullptr, nullptr);
    }

    // The message of the check, "" when the value is accepted.
    std::string Refusal(const std::string& validator, const std::string& value)
    {
        // Check appends to `out`, hence a fresh string for each call.
        std::string out;
        const bool accepted = Check(validator, value, out);
        const std::string& error = core.GetValidator(validator)->error();
        // Catches a validator whose return value and error() disagree.
        EXPECT_EQ(accepted, error == "No error") << error;
        return accepted ? "" : error;
    }
};

// The common frame "Incorrect name of object <kind> '<name>'." plus a tail that some kinds leave
// empty.
std::string ObjectRefusal(const std::string& kind, const std::string& name,
                          const std::string& tail)
{
    return "Incorrect name of object " + kind + " '" + name + "'." + tail;
}

// The tails are compared byte for byte with the validators' text, spelling included.
const std::string kUserTail =
    "\nThere ara some restrictions on user name. See VALID_USER_NAMES parameter in 'nuv.conf' "
    "file. By default it should contain lower case latin letters, numbers, '-', '_', '.' and be "
    "less than 32 characters. Should start with a letter.";
const std::string kGroupTail =
    "\nThere ara some restrictions on group name. See VALID_GROUP_NAMES parameter in 'nuv.conf' "
    "file. By default it should contain latin letters, numbers, '-', '_', '.', ' ' and be less "
    "than 32 characters. Should start with a letter.";
const std::string kServiceTail =
    "\nShould have form 'service/host'. Where 'service' should contain lower case latin letters, "
    "numbers, '-', '_' and be less than 32 characters. Should start with a letter.";
// Used for host names that begin with "localhost", whether short or fully qualified.
const std::string kLocalhost = "Host name 'localhost' is prohibited.";

std::string UserRefusal(const std::string& name) { return ObjectRefusal("user", name, kUserTail); }
std::string GroupRefusal(const std::string& kind, const std::string& name)
{
    return ObjectRefusal(kind, name, kGroupTail);
}
std::string ServiceRefusal(const std::string& name)
{
    return ObjectRefusal("service", name, kServiceTail);
}
std::string HostRefusal(const std::string& host)
{
    return "Incorrect host name '" + host +
           "'.\nMay contain latin letters, digits, '-', '.'. Should be short or fully qualified "
           "domain name. Should not start with a period(.).";
}
std::string GecosRefusal(const std::string& gecos)
{
    return "Incorrect GECOS parameter '" + gecos +
           "'.\nFormat: user_full_name,[room_number],[phone],[home_phone][,other]\n"
           "Not allowed character : and !# at the end.";
}
// `subject` is the principal as the message quotes it, which for some services has the configured
// domain removed, e.g. "host/ws1.example.org" is shown as "host/ws1".
std::string Hidden(const std::string& subject)
{
    return "Service '" + subject + "' is a system or host service.";
}

// Rows are checked against the settings loaded in SetUp; outputs rendered by Check are compared
// only for accepted values.
TEST_F(LoadedValidatorsTest, EachValidatorAcceptsItsFormAndExplainsARefusal)
{
    struct Case {
        const char* validator;
        std::string value;
        std::string out;   // accepted: the output rendered as text
        std::string error; // empty: accepted
    };
    // 31 characters are accepted and 32 refused, matching "less than 32 characters".
    const std::string a31(31, 'a');
    const std::string a32(32, 'a');
    const std::string cyrillic = "\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd"; // "Ivan" in Cyrillic
    // A user name that starts with a period is checked as a domain and refused with the domain
    // message; of the names with a slash, only the listed ones such as "admin/admin" pass.
    const Case cases[] = {
        {"UserName", "K/M", "", ""},
        {"UserName", "admin/admin", "", ""},
        {"UserName", "default/user", "", ""},
        {"UserName", "ivan.petrov_1-x", "", ""},
        {"UserName", a31, "", ""},
        {"UserName", a32, "", UserRefusal(a32)},
        {"UserName", "Ivan", "", UserRefusal("Ivan")},
        {"UserName", "1ivan", "", UserRefusal("1ivan")},
        {"UserName", "", "", UserRefusal("")},
        {"UserName", "other/admin", "", UserRefusal("other/admin")},
        {"UserName", ".example.org", "", ""},
        {"UserName", ".Example.org", "", DomainRefusal(".Example.org")},
        {"UserName", ".", "", DomainRefusal(".")},

        {"GroupName", "Domain Users", "", ""},
        {"GroupName", "g.1_-", "", ""},
        {"GroupName", a31, "", ""},
        {"GroupName", a32, "", GroupRefusal("group", a32)},
        {"GroupName", "1g", "", GroupRefusal("group", "1g")},
        {"GroupName", "", "", GroupRefusal("group", "")},

        {"ServiceName", "nfs/ws1", "domain=.example.org host=ws1 name=nfs", ""},
        {"ServiceName", "HTTP/ws1.sub.example.org@EXAMPLE.ORG",
         "domain=.sub.example.org host=ws1 name=HTTP", ""},
        {"ServiceName", "n_f-s/ws1@not a realm!", "domain=.example.org host=ws1 name=n_f-s", ""},
        {"ServiceName", "nfs", "", ServiceRefusal("nfs")},
        {"ServiceName", "1nfs/ws1", "", ServiceRefusal("1nfs/ws1")},
        {"ServiceName", "/ws1", "", ServiceRefusal("/ws1")},
        {"ServiceName", "nfs/WS1", "", HostRefusal("WS1")},
        {"ServiceName", "nfs/", "", HostRefusal("")},
        {"ServiceName", "nfs/localhost", "", kLocalhost},
        {"ServiceName", "nfs/ws1.Example.org", "", DomainRefusal(".Example.org")},

        {"Gecos", "Ivan Petrov,101,555-1234,555-4321", "", ""},
        {"Gecos", "Ivan Petrov,101,555-1234,555-4321,other", "", ""},
        {"Gecos", ",,,", "", ""},
        {"Gecos", " Ivan , , , ", "", ""},
        {"Gecos", cyrillic + ",,,", "", ""}, // "UTF8_GECOS" is "1" by default
        {"Gecos", "a,b,c", "", GecosRefusal("a,b,c")},
        {"Gecos", "a,b,c,d,e,f", "", GecosRefusal("a,b,c,d,e,f")},
        {"Gecos", "", "", GecosRefusal("")},
        {"Gecos", "a", "", GecosRefusal("a")},
        {"Gecos", "Ivan,,,!#", "", GecosRefusal("Ivan,,,!#")},
        {"Gecos", "Ivan,,,x!", "", ""},
        {"Gecos", "Iv:an,,,", "", GecosRefusal("Iv:an,,,")},
        {"Gecos", "Ivan,,,:", "", GecosRefusal("Ivan,,,:")},

        {"PolicyName", "default-policy_1", "", ""},
        {"PolicyName", "a b", "", ObjectRefusal("policy", "a b", "")},
        {"PolicyName", "", "", ObjectRefusal("policy", "", "")},

        {"TaskHistory", "3", "3", ""},
        {"TaskHistory", "1999", "1999", ""},
        {"TaskHistory", "2", "", "Invalid task history parameter '2'.\nTask history parameter "
                                 "should be > 2 and < 2000."},
        {"TaskHistory", "2000", "", "Invalid task history parameter '2000'.\nTask history "
                                    "parameter should be > 2 and < 2000."},
        {"TaskHistory", "many", "", "Invalid task history parameter 'many'.\nTask history "
                                    "parameter should be > 2 and < 2000."},
        // Beyond 32 bits: not wrapped to 3.
        {"TaskHistory", "4294967299", "",
         "Invalid task history parameter '4294967299'.\nTask history parameter should be > 2 "
         "and < 2000."},

        // With the server "dc1.example.org" in the default list.
        {"HiddenPrincipals", "host/ws1.example.org", "", Hidden("host/ws1")},
        {"HiddenPrincipals", "host/anything.other.net", "", Hidden("host/anything.other.net")},
        {"HiddenPrincipals", "kadmin/admin", "", Hidden("kadmin/admin")},
        {"HiddenPrincipals", "krbtgt/EXAMPLE.ORG", "", Hidden("krbtgt/EXAMPLE.ORG")},
        {"HiddenPrincipals", "K/M", "", Hidden("K/M")},
        {"HiddenPrincipals", "admin/admin", "", Hidden("admin/admin")},
        {"HiddenPrincipals", "administrator", "", Hidden("administrator")},
        {"HiddenPrincipals", "nuvd/dc1.example.org", "", Hidden("nuvd/dc1")},
        {"HiddenPrincipals", "nfs/dc1.example.org", "", Hidden("nfs/dc1.example.org")},
        {"HiddenPrincipals", "cifs/dc1.example.org", "", Hidden("cifs/dc1.example.org")},
        {"HiddenPrincipals", "ldap/dc1.example.org", "", Hidden("ldap/dc1.example.org")},
        {"HiddenPrincipals", "nfs/ws1.example.org", "", ""},
        {"HiddenPrincipals", "ldap/ws1.example.org", "", ""},
        {"HiddenPrincipals", "HTTP/dc1.example.org", "", ""},
        {"HiddenPrincipals", "myadmin/admin", "", ""},

        {"HostName", "ws1", "ws1.example.org", ""},
        {"HostName", "ws1.other.net", "ws1.other.net", ""},
        {"HostName", "localhost", "", kLocalhost},
        {"HostName", "localhost2.example.org", "", kLocalhost},
        {"HostName", "WS1", "", HostRefusal("WS1")},
        {"HostName", "ws_1.example.org", "", HostRefusal("ws_1")},
        {"HostName", ".example.org", "", HostRefusal("")},
        {"HostName", ".Example", "", DomainRefusal(".Example")},
        {"HostName", "ws1.", "", DomainRefusal(".")},
        {"HostName", "", "", HostRefusal("")},

        {"HostFlags", "[]", "", ""},
        {"HostFlags", "[PCFD]", "", ""},
        {"HostFlags", "[PD]", "", ""},
        {"HostFlags", "[DP]", "", "Invalid host flags string '[DP]'."},
        {"HostFlags", "PCFD", "", "Invalid host flags string 'PCFD'."},
        {"HostFlags", "", "", "Invalid host flags string ''."},

        {"SvcGroupName", "Mail Services-1_a", "", ""},
        {"SvcGroupName", a31, "", ""},
        {"SvcGroupName", a32, "", GroupRefusal("service group", a32)},
        {"SvcGroupName", "a.b", "", GroupRefusal("service group", "a.b")},
        {"SvcGroupName", "1a", "", GroupRefusal("service group", "1a")},
        {"HostGroupName", "Servers", "", ""},
        {"HostGroupName", "a.b", "", GroupRefusal("host group", "a.b")},
        {"HostGroupName", "", "", GroupRefusal("host group", "")},

        {"LogTemplate", "audit log all", "mode=all name=audit suffix=log", ""},
        {"LogTemplate", "a b none more words", "mode=none name=a suffix=b", ""},
        {"LogTemplate", "a b succ", "mode=succ name=a suffix=b", ""},
        {"LogTemplate", "a b fail", "mode=fail name=a suffix=b", ""},
        {"LogTemplate", "a b", "", "Invalid log template mode ''"},
        {"LogTemplate", "a b ALL", "", "Invalid log template mode 'ALL'"},
        {"LogTemplate", "", "", "Empty log template parameters"},
        {"LogTemplate", "a", "", "Empty log template parameters"},
        {"LogTemplate", "a  all", "", "Empty log template parameters"},

        {"DocumentName", "report.odt", "", ""},
        {"DocumentName", "", "", ""},
        {"DocumentName", "NUV", "", ""},
        {"DocumentName", "NUV/templates/a.odt", "", ""},
        {"DocumentName", "...", "", ""},
        {"DocumentName", "a/b", "", ObjectRefusal("document", "a/b", "")},
        {"DocumentName", "nuv/a", "", ObjectRefusal("document", "nuv/a", "")},
        // Names that would leave the documents directory.
        {"DocumentName", "NUV/../../../etc/shadow", "",
         ObjectRefusal("document", "NUV/../../../etc/shadow", "")},
        {"DocumentName", "NUV/a/../b", "", ObjectRefusal("document", "NUV/a/../b", "")},
        {"DocumentName", "NUV/./a", "", ObjectRefusal("document", "NUV/./a", "")},
        {"DocumentName", "NUV/", "", ObjectRefusal("document", "NUV/", "")},
        {"DocumentName", "NUV//a", "", ObjectRefusal("document", "NUV//a", "")},
        {"DocumentName", "..", "", ObjectRefusal("document", "..", "")},
        {"DocumentName", ".", "", ObjectRefusal("document", ".", "")},

        // A line break at the end is part of the text, not a line end that `$`
        // may stop before.
        {"UserName", "ivan\n", "", UserRefusal("ivan\n")},
        {"GroupName", "staff\n", "", GroupRefusal("group", "staff\n")},
        {"ServiceName", "nfs\n/ws1", "", ServiceRefusal("nfs\n/ws1")},
        {"ServiceName", "nfs/ws1\n", "", HostRefusal("ws1\n")},
        {"Path", "/a\n", "", PathRefusal("/a\n")},
        {"PolicyName", "default\n", "", ObjectRefusal("policy", "default\n", "")},
        {"PolicyLifeTime", "10d\n", "", LifeTimeRefusal("10d\n")},
        {"HostName", "ws1.example.org\n", "", DomainRefusal(".example.org\n")},
        {"DomainName", ".example.org\n", "", DomainRefusal(".example.org\n")},
        {"HostFlags", "[P]\n", "", "Invalid host flags string '[P]\n'."},
        {"SvcGroupName", "Mail\n", "", GroupRefusal("service group", "Mail\n")},
    };
    // Every row goes through Check, so the output pointer types match what each validator fills.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.validator) + " '" + c.value + "'");
        // Fresh per row, because Check appends map entries to `out`.
        std::string out;
        const bool accepted = Check(c.validator, c.value, out);
        EXPECT_EQ(accepted, c.error.empty());
        EXPECT_EQ(core.GetValidator(c.validator)->error(), c.error.empty() ? "No error" : c.error);
        // A refused row leaves `out` unchecked, since nothing is written on refusal.
        if (accepted) {
            EXPECT_EQ(out, c.out);
        }
    }
}

// Settings changed in memory apply at the next check.
TEST_F(LoadedValidatorsTest, ChecksFollowTheSettingsInMemory)
{
    // `key` is the settings entry changed for the row and `setting` its temporary value.
    struct Case {
        const char* key;
        const char* setting;
        const char* validator;
        std::string value;
        std::string error; // empty: accepted
    };
    // The same Cyrillic bytes as in the earlier test; with UTF8_GECOS set to "0" they are refused.
    const std::string cyrillic = "\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd"; // "Ivan" in Cyrillic
    // An empty VALID_USER_NAMES lets any user name through, and a pattern for group names leaves
    // the service and host group validators unaffected.
    const Case cases[] = {
        {"VALID_USER_NAMES", "^[A-Z]+$", "UserName", "IVAN", ""},
        {"VALID_USER_NAMES", "^[A-Z]+$", "UserName", "ivan", UserRefusal("ivan")},
        {"VALID_USER_NAMES", "^[A-Z]+$", "UserName", "K/M", ""},
        {"VALID_USER_NAMES", "^[A-Z]+$", "UserName", std::string(32, 'A'),
         UserRefusal(std::string(32, 'A'))},
        {"VALID_USER_NAMES", "", "UserName", "any thing", ""},
        {"VALID_GROUP_NAMES", "^g[0-9]+$", "GroupName", "g42", ""},
        {"VALID_GROUP_NAMES", "^g[0-9]+$", "GroupName", "staff", GroupRefusal("group", "staff")},
        // The service and host groups keep their own pattern.
        {"VALID_GROUP_NAMES", "^g[0-9]+$", "SvcGroupName", "staff", ""},
        {"VALID_GROUP_NAMES", "^g[0-9]+$", "HostGroupName", "staff", ""},
        {"UTF8_GECOS", "0", "Gecos", cyrillic + ",,,", GecosRefusal(cyrillic + ",,,")},
        {"UTF8_GECOS", "0", "Gecos", "Ivan,,,", ""},
        {"UTF8_GECOS", "0", "Gecos", "Ivan,,,\xff", ""}, // no UTF-8 sequence ends in 0xff alone
        {"DOMAIN", ".other.net", "HostName", "ws1", ""},
        {"DOMAIN", ".other.net", "HiddenPrincipals", "nuvd/ws1.other.net", Hidden("nuvd/ws1")},
        // Without a domain nothing is stripped, and the system names stay hidden.
        {"DOMAIN", "", "HiddenPrincipals", "host/ws1.example.org",
         Hidden("host/ws1.example.org")},
        {"DOMAIN", "", "HiddenPrincipals", "nfs/ws1.example.org", ""},
        // A short server name hides the service on the server's full name.
        {"SERVER", "dc2", "HiddenPrincipals", "nfs/dc2.example.org", Hidden("nfs/dc2")},
        {"SERVER", "dc2", "HiddenPrincipals", "nfs/dc1.example.org", ""},
        // The server's name is taken literally, pattern characters and all.
        {"SERVER", "dc1(x", "HiddenPrincipals", "nfs/dc1(x", Hidden("nfs/dc1(x")},
        {"SERVER", "dc1(x", "HiddenPrincipals", "host/ws1.example.org", Hidden("host/ws1")},
        {"SERVER", "dc1(x", "HiddenPrincipals", "nfs/ws1.example.org", ""},
        {"SERVER", "dc1.example.org", "HiddenPrincipals", "nfs/dc1-example.org", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.setting + ": " + c.validator + " '" +
                     c.value + "'");
        // Saved so that each row starts from the loaded settings rather than from the previous
        // row's change.
        const std::string before = core.SettingsValue(c.key);
        core.SetSettingsValue(c.key, c.setting);
        // Refusal also checks that the return value agrees with error().
        EXPECT_EQ(Refusal(c.validator, c.value), c.error);
        // Restored even when the check failed, so one bad row cannot skew the next.
        core.SetSettingsValue(c.key, before);
    }

    // This change outlasts the loop, so HostName now completes short names with ".other.net".
    core.SetSettingsValue("DOMAIN", ".other.net");
    std::string fqdn;
    const std::string name = "ws1";
    EXPECT_TRUE(core.GetValidator("HostName")->Validate(&name, nullptr, &fqdn));
    EXPECT_EQ(fqdn, "ws1.other.net");
}

// A settings pattern that fails to compile is not reported as a refusal: the check throws
// ENUVInternalError, whose message carries the compiler's text and names RE_match in NUVCore.cpp.
TEST_F(LoadedValidatorsTest, ABadPatternInTheSettingsReachesTheCaller)
{
    const std::string name = "ivan";
    struct Case {
        const char* key;
        const char* pattern;
        const char* validator;
        // Matched as a regular expression, hence the escaped brackets, parentheses and periods.
        const char* message; // a regular expression
    };
    const Case cases[] = {
        {"VALID_USER_NAMES", "[a-z", "UserName",
         "Invalid RE pattern '\\[a-z'\\.\nmissing terminating \\] for character class\\."},
        {"VALID_GROUP_NAMES", "(", "GroupName", "Invalid RE pattern '\\('\\.\nmissing \\)\\."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.validator);
        // Not restored: each row sets a different key and the core belongs to this test alone.
        core.SetSettingsValue(c.key, c.pattern);
        EXPECT_THAT(nuvtest::ErrorOfClass<ENUVInternalError>(
                        [&] { core.GetValidator(c.validator)->Validate(&name, nullptr, nullptr); }),
                    testing::MatchesRegex("Internal error " + std::string(c.message) +
                                          " in NUVCore\\.cpp:[0-9]+\\(RE_match\\)"));
    }
}

// ---------------------------------------------------------------------------
// Host names split into host part and domain, and put together again

TEST_F(LoadedValidatorsTest, ParseHostNameSplitsAndChecksBothParts)
{
    // `host` and `domain` are filled even when the name is refused, and `error` is cleared to ""
    // on success.
    struct Case {
        std::string name;
        std::string host;   // after the call, also on failure
        std::string domain;
        std::string error;  // empty: accepted
    };
    // A short name takes the configured domain, e.g. "ws1" gives ".example.org"; a name that
    // starts with a period leaves an empty host part, which is refused.
    const Case cases[] = {
        {"ws1", "ws1", ".example.org", ""},
        {"ws1.sub.example.org", "ws1", ".sub.example.org", ""},
        {"ws-1", "ws-1", ".example.org", ""},
        {"ws1.Example.org", "ws1", ".Example.org", DomainRefusal(".Example.org")},
        {"WS1.example.org", "WS1", ".example.org", HostRefusal("WS1")},
        {"localhost", "localhost", ".example.org", kLocalhost},
        {"localhost.example.org", "localhost", ".example.org", kLocalhost},
        {".example.org", "", ".example.org", HostRefusal("")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // "stale" values show that each output is overwritten, not appended to or left alone.
        std::string host = "stale";
        std::string domain = "stale";
        std::string error = "stale";
        EXPECT_EQ(ParseHostName(core, c.name, host, domain, &error), c.error.empty());
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(domain, c.domain);
        // The second call, with a null error pointer, must give the same verdict; `host` is
        // cleared first so its old text cannot affect the result.
        host.clear();
        EXPECT_EQ(ParseHostName(core, c.name, host, domain, nullptr), c.error.empty());
    }

    // The name and the host part may be one object.
    std::string name = "ws1.sub.example.org";
    std::string domain;
    // `name` is both input and host output.
    EXPECT_TRUE(ParseHostName(core, name, name, domain, nullptr));
    // The domain was still split from the full text even though the host part overwrote `name`.
    EXPECT_EQ(name, "ws1");
    EXPECT_EQ(domain, ".sub.example.org");
}

TEST_F(LoadedValidatorsTest, UnparseHostNameBuildsTheFullName)
{
    // `domain` empty means the configured one is used for short names.
    struct Case {
        std::string name;
        std::string domain;
        std::string fqdn;  // accepted: the full name
        std::string error; // empty: accepted
    };
    // With no domain given, a name that already has dots stays as it is, and a short name gets
    // ".example.org"; a given domain is appended even to a dotted name, e.g. "ws1.sub" +
    // ".other.net" gives "ws1.sub.other.net", but it must begin with a period.
    const Case cases[] = {
        {"ws1", "", "ws1.example.org", ""},
        {"ws1.other.net", "", "ws1.other.net", ""},
        {"ws1", ".other.net", "ws1.other.net", ""},
        {"ws1.sub", ".other.net", "ws1.sub.other.net", ""},
        {"ws1", "other.net", "", DomainRefusal("other.net")},
        {"Ws1", "", "", HostRefusal("Ws1")},
        {".ws1", "", "", HostRefusal(".ws1")},
        {"localhost.other.net", "", "", kLocalhost},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + c.domain);
        std::string fqdn;
        // "stale" shows that the error text is cleared on success and replaced on failure.
        std::string error = "stale";
        EXPECT_EQ(UnparseHostName(core, c.name, c.domain, fqdn, &error), c.error.empty());
        EXPECT_EQ(error, c.error);
        // The full name is compared only on success; after a refusal its content is not part of
        // the checks.
        if (c.error.empty()) {
            EXPECT_EQ(fqdn, c.fqdn);
        }
        // A null error pointer must not change the verdict.
        EXPECT_EQ(UnparseHostName(core, c.name, c.domain, fqdn, nullptr), c.error.empty());
    }
}

} // namespace
