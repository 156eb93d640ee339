/*
 * Tests the NUV helpers for reading and writing numbers, trimming, quoting and escaping text,
 * splitting and joining lists, time conversions, domain and host names, and copying C strings.
 * Most tests keep a table of cases, run it in a loop, and name the failing case in the message.
 * Tests that change process-wide state (time zone, locale, environment, host name, memory limit)
 * run their body in a child through OutputOfChild and compare the text it returns, so the runner
 * keeps its own state. Tests that write under /etc first require the sandbox. Tests that need the
 * German locale skip when there are no locale sources to build it.
 */
#include <sched.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestUtils.h"
#include "NUVLogProvider.h"
#include "NUVUtils.h"
#include "Sandbox.h"
#include "TestUtils.h"

using namespace NUV;
using nuvtest::ErrorOf;
using nuvtest::GermanLocaleDir;
using nuvtest::kGermanLocale;
using nuvtest::OutputOfChild;
using nuvtest::StderrOf;

#ifdef __SANITIZE_ADDRESS__
// Lets the allocation test see malloc fail instead of the sanitizer ending
// the program.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

// A zone three hours east of UTC, and one with daylight saving (UTC+1,
// UTC+2 from the last Sunday of March to the last Sunday of October).
const char* const kPlus3 = "<+03>-3";
// In POSIX TZ syntax the sign is inverted, so -1 means one hour east of UTC. M3.5.0 is the fifth,
// that is the last, Sunday (day 0) of March, and /3 moves the return to 03:00 local time.
const char* const kCet = "CET-1CEST,M3.5.0,M10.5.0/3";
// 2024-07-01 12:00:00 UTC, a summer instant, and 2024-01-15 12:00:00 UTC.
const time_t kSummer = 1719835200;
// The two instants lie 168 days apart, one on each side of the daylight saving switch.
const time_t kWinter = 1705320000;

void UseZone(const char* zone)
{
    // Overwriting TZ alone is not enough; tzset makes the C library reread it before the next
    // local-time conversion.
    setenv("TZ", zone, 1);
    tzset();
}

// Switches this process to the German locale; false when it is missing.
bool UseGermanLocale()
{
    if (GermanLocaleDir().empty())
        return false;
    // LOCPATH has to be set before setlocale, which looks there for the compiled locale. setlocale
    // returns null on failure and leaves the locale as it was.
    setenv("LOCPATH", GermanLocaleDir().c_str(), 1);
    return std::setlocale(LC_ALL, kGermanLocale) != nullptr;
}

// One text conversion applied to one input.
struct TextCase {
    std::string (*convert)(const std::string&);
    const char* name;
    const char* text;
    const char* expected;
};

// EXPECT_EQ rather than ASSERT_EQ, so every failing case is reported instead of only the first.
void ExpectConversions(const std::vector<TextCase>& cases)
{
    for (const TextCase& c : cases)
        EXPECT_EQ(c.convert(c.text), c.expected) << c.name << "(\"" << c.text << "\")";
}

} // namespace

TEST(NumberReaders, ReadLikeScanfAndLeaveTheOutputOnRefusal)
{
    struct Case {
        bool (*read)(const std::string&, unsigned int&);
        const char* name;
        const char* text;
        bool ok;
        unsigned int value;
    };
    // str2u reads like scanf: "-1" wraps to 4294967295, and an eleven-digit text keeps only its
    // first ten digits, 1234567890. The Fitting readers refuse a sign, an overflow or excess
    // digits instead. hex2u needs a 0x prefix with no blank before it, and reads at most eight hex
    // digits. oct2u needs a leading 0 followed by at least one digit, so "0" is refused and "00"
    // gives 0.
    const Case cases[] = {
        {str2u, "str2u", "12abc", true, 12},
        {str2u, "str2u", "abc", false, 0},
        {str2u, "str2u", "", false, 0},
        {str2u, "str2u", " 7", true, 7},
        {str2u, "str2u", "-1", true, 4294967295u},
        {str2u, "str2u", "12345678901", true, 1234567890},
        {str2uFitting, "str2uFitting", " 12abc", true, 12},
        {str2uFitting, "str2uFitting", "4294967295", true, 4294967295u},
        {str2uFitting, "str2uFitting", "-1", false, 0},
        {str2uFitting, "str2uFitting", "+1", false, 0},
        {str2uFitting, "str2uFitting", "4294967299", false, 0},
        {str2uFitting, "str2uFitting", "12345678901", false, 0},
        {hex2u, "hex2u", "0x1f", true, 31},
        {hex2u, "hex2u", "0X1F", true, 31},
        {hex2u, "hex2u", "1f", false, 0},
        {hex2u, "hex2u", "0x", false, 0},
        {hex2u, "hex2u", " 0x1", false, 0},
        {hex2u, "hex2u", "0x123456789", true, 0x12345678},
        {oct2u, "oct2u", "0755", true, 0755},
        {oct2u, "oct2u", "755", false, 0},
        {oct2u, "oct2u", "0", false, 0},
        {oct2u, "oct2u", "00", true, 0},
        {oct2u, "oct2u", "0-1", true, 4294967295u},
        {oct2uFitting, "oct2uFitting", "0755", true, 0755},
        {oct2uFitting, "oct2uFitting", "037777777777", true, 4294967295u},
        {oct2uFitting, "oct2uFitting", "040000000000", false, 0},
        {oct2uFitting, "oct2uFitting", "0777777777777777", false, 0},
        {oct2uFitting, "oct2uFitting", "0-1", false, 0},
        {oct2uFitting, "oct2uFitting", "0 7", false, 0},
        {oct2uFitting, "oct2uFitting", "0", false, 0},
    };
    for (const Case& c : cases) {
        // 4242 is preset so that the next check can prove a refused read leaves the output
        // untouched.
        unsigned int out = 4242;
        EXPECT_EQ(c.read(c.text, out), c.ok) << c.name << "(\"" << c.text << "\")";
        EXPECT_EQ(out, c.ok ? c.value : 4242u) << c.name << "(\"" << c.text << "\")";
    }

    int signedOut = 0;
    EXPECT_TRUE(str2i("-17", signedOut));
    EXPECT_EQ(signedOut, -17);
    EXPECT_TRUE(str2i("+5", signedOut));
    EXPECT_EQ(signedOut, 5);
    // The refusal keeps the 5 from the previous successful read.
    EXPECT_FALSE(str2i("x", signedOut));
    EXPECT_EQ(signedOut, 5);

    unsigned long wide = 0;
    EXPECT_TRUE(strTou64("18446744073709551615", wide));
    EXPECT_EQ(wide, 18446744073709551615ul);
    // A sign alone is no number and is refused.
    EXPECT_FALSE(strTou64("-", wide));
}

TEST(NumberWriters, Formats)
{
    EXPECT_EQ(u2hex(255), "0xFF");
    EXPECT_EQ(u2oct(8), "010");
    // Zero still gets the octal prefix, giving two digits.
    EXPECT_EQ(u2oct(0), "00");
    EXPECT_EQ(i2str(-5), "-5");
    EXPECT_EQ(u2str(4294967295u), "4294967295");
    EXPECT_EQ(u64Tostr(18446744073709551615ul), "18446744073709551615");
}

TEST(Texts, TrimQuoteAndUnquote)
{
    // Lambdas without captures convert to the plain function pointer that TextCase::convert needs.
    // The second argument of Quote forces quotes even on text without blanks, and the "a\tb" case
    // shows a tab does not count as a blank.
    const auto quoteIfBlank = [](const std::string& t) { return Quote(t, false); };
    const auto quoteAlways = [](const std::string& t) { return Quote(t, true); };
    ExpectConversions({
        {Trim, "Trim", " \t a b \n", "a b"},
        {Trim, "Trim", " \t \t", ""},
        {TrimRight, "TrimRight", " \t \t", ""},
        {TrimLeft, "TrimLeft", "  a ", "a "},
        {TrimRight, "TrimRight", "  a ", "  a"},
        {Unquote, "Unquote", " 'abc' ", "abc"},
        {Unquote, "Unquote", "\"abc'", "abc"},
        {Unquote, "Unquote", "'", ""},
        {Unquote, "Unquote", "abc'", "abc'"},
        {Unquote, "Unquote", "", ""},
        {quoteIfBlank, "Quote", " a b ", "\"a b\""},
        {quoteIfBlank, "Quote", "ab", "ab"},
        {quoteIfBlank, "Quote", "a\tb", "a\tb"},
        {quoteAlways, "Quote always", " ab ", "\"ab\""},
        {Capitallize, "Capitallize", "admin", "Admin"},
        {Capitallize, "Capitallize", "", ""},
        {string2upper, "string2upper", "lab.Test", "LAB.TEST"},
        {string2lower, "string2lower", "LAB.Test", "lab.test"},
    });
}

// What a peer sends reaches a log line escaped and cut: nothing of it can
// start a line, and a long text costs a few hundred bytes of it.
TEST(Texts, PeersTextsAreEscapedAndCutForTheLog)
{
    EXPECT_EQ(LoggedText("plain text: 100%"), "plain text: 100%");
    // The string is built with an explicit length of 12 because the literal ends in an embedded
    // NUL, which a plain char pointer would cut off. That NUL must come out as \x00.
    EXPECT_EQ(LoggedText(std::string("a\nb\r\tc\x01\x1f\x7f\\d\0", 12)),
              "a\\nb\\r\\tc\\x01\\x1f\\x7f\\\\d\\x00");
    // The suffix names the size of the whole input, and every long input below is built to total
    // exactly 16000 bytes. For the two "at the limit" cases this makes kLoggedTextLimit - 1 +
    // 15601 = 16000, so the limit is 400.
    const std::string cut = "... (cut, 16000 bytes in all)";
    const std::string full(kLoggedTextLimit, 'a');
    std::string letters;
    for (int i = 0; i < 7800; ++i)
        letters += "\xd0\xb4";
    std::string escaped80;
    // Each \x80 escape is four characters, so kLoggedTextLimit / 4 of them fill the limit exactly.
    for (size_t i = 0; i < kLoggedTextLimit / 4; ++i)
        escaped80 += "\\x80";
    const struct {
        const char* what;
        std::string text;
        std::string logged;
    } cases[] = {
        // Characters of other scripts stay as they are.
        {"a letter", "\xd0\xb4", "\xd0\xb4"},
        {"a character of four bytes", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        // What controls a terminal or breaks a line, written in UTF-8 too.
        {"next line (C1)", "a\xc2\x85" "b", "a\\xc2\\x85b"},
        {"control sequence introducer (C1)", "\xc2\x9b" "31m", "\\xc2\\x9b31m"},
        {"line separator", "a\xe2\x80\xa8" "b", "a\\xe2\\x80\\xa8b"},
        // Bytes that are no character: each an escape of its own.
        {"a lone C1 byte", "\x9b" "31m", "\\x9b31m"},
        {"a lead byte without its follower", "\xd0" "a", "\\xd0a"},
        {"an overlong line feed", "\xc0\x8a", "\\xc0\\x8a"},
        {"exactly the limit", full, full},
        {"long", std::string(16000, 'a'), full + cut},
        // An escape is kept whole or left out whole.
        {"an escape at the limit", std::string(kLoggedTextLimit - 1, 'a') + std::string(15601, '\n'),
         std::string(kLoggedTextLimit - 1, 'a') + cut},
        // So is a character of several bytes.
        {"a character at the limit", std::string(kLoggedTextLimit - 1, 'a') + letters + "b",
         std::string(kLoggedTextLimit - 1, 'a') + cut},
        // Bytes that are no character are shown, not dropped.
        {"no characters at all", std::string(16000, '\x80'), escaped80 + cut},
    };
    for (const auto& c : cases) {
        // Labels any failure inside this iteration with the case's description.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(LoggedText(c.text), c.logged);
    }
}

TEST(Lists, JoinAppendsWithCommaAndBlank)
{
    std::string text = "a";
    // StrAppend changes text in place and returns the result.
    EXPECT_EQ(StrAppend(text, "b"), "a, b");
    EXPECT_EQ(listToStr({"a", "", "b"}), "a, , b");
    // An empty first item vanishes, since nothing precedes the next item, while an empty middle
    // item keeps its comma.
    EXPECT_EQ(listToStr({"", "a"}), "a");
    EXPECT_EQ(listToStr({}), "");
}

TEST(Lists, StrTolistSplitsOutsideLeadingQuotes)
{
    struct Case {
        const char* text;
        nuv_string_list expected;
    };
    // Items are trimmed. One empty item after the last separator is dropped ("a," gives one item,
    // "a,," gives two). Blank-only text gives no items. A quote at the start of an item shields
    // separators up to its closing quote, and an unclosed quote shields nothing.
    const Case cases[] = {
        {"a,b", {"a", "b"}},
        {" a , b ", {"a", "b"}},
        {"a,,b", {"a", "", "b"}},
        {"a,", {"a"}},
        {"a, ", {"a"}},
        {"a,,", {"a", ""}},
        {",a", {"", "a"}},
        {"", {}},
        {"   ", {}},
        {"\"a,b\",c", {"\"a,b\"", "c"}},
        {"'x,y' z,w", {"'x,y' z", "w"}},
        {"a,\"b,c", {"a", "\"b", "c"}},
    };
    for (const Case& c : cases) {
        nuv_string_list out;
        StrTolist(c.text, out, ',');
        EXPECT_EQ(out, c.expected) << "\"" << c.text << "\"";
    }

    // StrTolist appends to the list it is given rather than clearing it.
    nuv_string_list out = {"kept"};
    StrTolist("x y", out, ' ');
    EXPECT_EQ(out, (nuv_string_list{"kept", "x", "y"}));
}

TEST(Lists, SetOperations)
{
    nuv_string_list merged = {"a", "b"};
    // Merge adds only the items not already present, and adds each of them once even when it is
    // repeated in the argument.
    list_merge(merged, {"b", "c", "c"});
    EXPECT_EQ(merged, (nuv_string_list{"a", "b", "c"}));

    nuv_string_list subtracted = {"a", "b", "a"};
    // Subtract removes every copy of an item.
    list_subtract(subtracted, {"a"});
    EXPECT_EQ(subtracted, (nuv_string_list{"b"}));

    nuv_string_list intersected = {"a", "b", "a", "c"};
    // Intersect keeps the duplicates already in the list.
    list_intersect(intersected, {"a", "c"});
    EXPECT_EQ(intersected, (nuv_string_list{"a", "a", "c"}));

    EXPECT_TRUE(IsMemberOfList({"a", "B"}, "B"));
    // Membership is case-sensitive.
    EXPECT_FALSE(IsMemberOfList({"a", "B"}, "b"));
}

// The instant of a GeneralizedTime text must not depend on the local zone
// nor on whether daylight saving is in force now or at that instant.
TEST(Times, GeneralizedTimeIsUtcInEveryZone)
{
    for (const char* zone : {"UTC0", kPlus3, kCet}) {
        // Each zone gets its own child, since TZ changes the whole process. Every zone must print
        // the same line.
        const std::string got = OutputOfChild([zone] {
            UseZone(zone);
            return std::to_string(GeneralizedTimeToTime("19700101000000Z")) + " " +
                   std::to_string(GeneralizedTimeToTime("20240701120000Z")) + " " +
                   std::to_string(GeneralizedTimeToTime("20240115120000Z")) + " " +
                   TimeToGeneralizedTime(kSummer) + " " + TimeToGeneralizedTime(0);
        });
        EXPECT_EQ(got, "0 " + std::to_string(kSummer) + " " + std::to_string(kWinter) +
                           " 20240701120000Z 19700101000000Z")
            << zone;
    }
}

TEST(Times, MalformedGeneralizedTimeIsAnInternalError)
{
    // The cases lack the final Z, are too short, are empty, or have a letter O where a zero
    // belongs.
    for (const char* text : {"19700101000000", "1970", "", "1970O101000000Z"}) {
        try {
            GeneralizedTimeToTime(text);
            ADD_FAILURE() << "accepted \"" << text << "\"";
        } catch (const ENUVInternalError& e) {
            EXPECT_NE(std::string(e.msg()).find(std::string("Invalid GeneralizedTime value '") +
                                                text + "'."),
                      std::string::npos)
                << e.msg();
            EXPECT_EQ(e.errcode(), 102);
        }
    }
}

TEST(Times, RfcFormUsesEnglishNamesAndTheLocalOffset)
{
    // Instant 0 in the +03 zone is 03:00 local time, and the text carries that offset.
    const std::string rfc = "Thu, 01 Jan 1970 03:00:00 +0300";
    EXPECT_EQ(OutputOfChild([] {
                  UseZone(kPlus3);
                  return TimeToStr(0, true) + "|" + GeneralizedTimeToStr("19700101000000Z", true);
              }),
              rfc + "|" + rfc);

    // The names stay English under a German locale.
    if (GermanLocaleDir().empty())
        GTEST_SKIP() << "no locale sources to build a German locale";
    // The child reports "no locale" when the switch fails, so the test fails instead of formatting
    // under the wrong locale.
    EXPECT_EQ(OutputOfChild([] {
                  UseZone(kPlus3);
                  return UseGermanLocale() ? TimeToStr(0, true) : std::string("no locale");
              }),
              rfc);
}

// The locale's own order of fields, English names, and the locale of the
// process left as the caller set it (other threads format with it).
TEST(Times, LocaleFormKeepsTheProcessLocale)
{
    if (GermanLocaleDir().empty())
        GTEST_SKIP() << "no locale sources to build a German locale";
    const std::string got = OutputOfChild([] {
        UseZone(kPlus3);
        // With these variables cleared, only the setlocale call inside UseGermanLocale decides the
        // locale.
        unsetenv("LANG");
        unsetenv("LC_ALL");
        unsetenv("LC_TIME");
        if (!UseGermanLocale())
            return std::string("no locale");
        const std::string text = TimeToStr(0, false);
        const time_t back = StrToTime(text, false);
        // setlocale with a null name only queries the locale. It must still report the German
        // locale after TimeToStr and StrToTime have run.
        return text + "|" + std::to_string(back) + "|" + std::setlocale(LC_TIME, nullptr);
    });
    EXPECT_EQ(got, "Thu 1. Jan 03:00:00 +03 1970|0|de_DE.ISO-8859-1");
}

// Formatting and reading back give the same instant in summer and in
// winter; an offset in the text is applied, whatever the local zone.
TEST(Times, StrToTimeInvertsTimeToStr)
{
    // Each of the six round trips must return a difference of 0. 12:00 UTC on 1 July is 14:00
    // +0200 in CEST, and "15:00 +0300" is the same instant as "12:00 +0000". An empty text reads
    // as 0 in both forms.
    const std::string got = OutputOfChild([] {
        UseZone(kCet);
        std::string text;
        for (const time_t t : {kSummer, kWinter, static_cast<time_t>(0)})
            for (const bool rfc : {true, false})
                text += std::to_string(StrToTime(TimeToStr(t, rfc), rfc) - t) + " ";
        text += TimeToStr(kSummer, true) + "|";
        text += std::to_string(StrToTime("Mon, 01 Jul 2024 12:00:00 +0000", true)) + "|";
        text += std::to_string(StrToTime("Mon, 01 Jul 2024 15:00:00 +0300", true)) + "|";
        text += std::to_string(StrToTime("", true)) + std::to_string(StrToTime("", false));
        return text;
    });
    const std::string summer = std::to_string(kSummer);
    EXPECT_EQ(got, "0 0 0 0 0 0 Mon, 01 Jul 2024 14:00:00 +0200|" + summer + "|" + summer + "|00");
}

TEST(Names, DomainsRealmsAndDns)
{
    ExpectConversions({
        {DomainToDn, "DomainToDn", ".lab.test", "dc=lab,dc=test"},
        {DomainToDn, "DomainToDn", "lab.test", "dc=ab,dc=test"},
        {DomainToDn, "DomainToDn", ".test", "dc=test"},
        {DomainToDn, "DomainToDn", "", ""},
        {DomainToRealm, "DomainToRealm", ".lab.test", "LAB.TEST"},
        {DomainToRealm, "DomainToRealm", "", ""},
        {RealmToDomain, "RealmToDomain", "LAB.TEST", ".lab.test"},
        {DnToDomain, "DnToDomain", "dc=lab,dc=test", ".lab.test"},
        {DnToDomain, "DnToDomain", "dc= lab ,dc=test", ".lab.test"},
        {DnToDomain, "DnToDomain", "dc=test", ".test"},
        {HostDomain, "HostDomain", "srv.lab.test", ".lab.test"},
        {HostDomain, "HostDomain", "srv", ""},
        {RemoveRealm, "RemoveRealm", "admin/admin@LAB.TEST", "admin/admin"},
        {RemoveRealm, "RemoveRealm", "admin/admin", "admin/admin"},
        {PFM2Name, "PFM2Name",
         "virtual bool NUV::CNUVUser::Get(const string&, NUV::nuv_info_level, bool)", "CNUVUser"},
        {PFM2Name, "PFM2Name", "main(int, char**)", "main(int, char**)"},
        {PFM2Name, "PFM2Name", "NUV::Run()", "Run()"},
    });

    EXPECT_EQ(RemoveDomain("srv.lab.test", ".lab.test"), "srv");
    // An empty domain strips everything from the first dot on.
    EXPECT_EQ(RemoveDomain("srv.lab.test", ""), "srv");
    // A domain that is not a suffix of the name leaves it unchanged.
    EXPECT_EQ(RemoveDomain("srv.lab.test", ".other"), "srv.lab.test");
}

TEST(Names, OneHostWhateverItsCaseAndOneFinalDot)
{
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // Case is ignored and one final dot is ignored, but two final dots are not. A lone dot is not
    // the same name as an empty one.
    const Case cases[] = {
        {"dc1.lab.test", "dc1.lab.test", true},
        {"DC1.Lab.TEST", "dc1.lab.test", true},
        {"dc1.lab.test.", "dc1.lab.test", true},
        {"DC1.LAB.TEST.", "dc1.lab.test.", true},
        {"dc1.lab.test..", "dc1.lab.test", false},
        {"dc1.lab.tes", "dc1.lab.test", false},
        {"dc1", "dc1.lab.test", false},
        {".", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " " + c.b);
        EXPECT_EQ(SameHostName(c.a, c.b), c.same);
        // Both argument orders are checked, so the comparison must be symmetric.
        EXPECT_EQ(SameHostName(c.b, c.a), c.same);
    }
}

TEST(Names, RefusedArguments)
{
    struct Case {
        std::function<void()> call;
        std::string error;
    };
    // ErrorOf yields the message of the error the call raises. DnToDomain accepts only lower-case
    // "dc=" parts with a non-empty value.
    const Case cases[] = {
        {[] { DnToDomain(""); }, "Check error Argument is empty for 'DnToDomain'."},
        {[] { DnToDomain("DC=lab,DC=test"); }, "Parse error in domain dn suffix 'DC=lab,DC=test'."},
        {[] { DnToDomain("ou=x"); }, "Parse error in domain dn suffix 'ou=x'."},
        {[] { DnToDomain("dc="); }, "Parse error in domain dn suffix 'dc='."},
        {[] { RealmToDomain(""); }, "Check error Argument is empty for 'RealmToDomain'."},
        {[] { TildeSubst(""); }, "Check error Argument is empty for 'TildeSubst'."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ErrorOf(c.call), c.error);
}

TEST(Names, TildeTakesHome)
{
    const std::string got = OutputOfChild([] {
        setenv("HOME", "/root", 1);
        // Only the leading tilde is replaced by HOME, with no separator added, so "~bob" becomes
        // "/rootbob".
        std::string text = TildeSubst("~/x") + " " + TildeSubst("/x") + " " + TildeSubst("~bob");
        // An empty HOME is treated like a missing one: the tilde stays.
        setenv("HOME", "", 1);
        text += " " + TildeSubst("~/x");
        unsetenv("HOME");
        return text + " " + TildeSubst("~/x");
    });
    EXPECT_EQ(got, "/root/x /x /rootbob ~/x ~/x");
}

TEST(Names, ParsePairSplitsAtTheFirstEquals)
{
    std::string key = "k0";
    std::string value = "v0";
    // A refused text leaves key and value unchanged.
    EXPECT_FALSE(ParsePair("no pair", key, value));
    EXPECT_EQ(key + value, "k0v0");
    // Key and value are trimmed, and only the first equals sign splits, so the value keeps "b=c".
    EXPECT_TRUE(ParsePair(" URI = ldap://a?b=c ", key, value));
    EXPECT_EQ(key, "URI");
    EXPECT_EQ(value, "ldap://a?b=c");
    // A lone equals sign is accepted and gives an empty key and an empty value.
    EXPECT_TRUE(ParsePair("=", key, value));
    EXPECT_EQ(key + value, "");
}

TEST(CStrings, StrdupCopies)
{
    // The copy is freed with std::free, so NUV::strdup must allocate in a way compatible with it.
    char* copy = NUV::strdup("text");
    EXPECT_STREQ(copy, "text");
    std::free(copy);
    // A null pointer yields an allocated empty string rather than null.
    char* empty = NUV::strdup(nullptr);
    EXPECT_STREQ(empty, "");
    std::free(empty);
}

// A failed allocation is an error, not a null pointer that the caller
// writes through. The child's address space is capped just above what it
// uses, so the large copy cannot be had.
TEST(CStrings, StrdupReportsAFailedAllocation)
{
    const std::string got = OutputOfChild([] {
        // The 256 MiB text is built before the cap, so only the copy made inside strdup needs new
        // memory.
        const std::string big(256u << 20, 'x');
        if (!nuvtest::CapAddressSpace(64ul << 20))
            return std::string("cannot cap memory");
        try {
            char* copy = NUV::strdup(big.c_str());
            std::free(copy);
            return std::string("copied");
        } catch (const ENUVOutOfMemory& e) {
            // The first 13 characters are exactly "Out of memory".
            return std::to_string(e.errcode()) + " " + std::string(e.msg()).substr(0, 13);
        }
    });
    EXPECT_EQ(got, "12 Out of memory");
}

// The character set is the part after the "." of LANG; only a LANG line
// that is not a comment decides.
TEST(Host, DefaultCodesetReadsLang)
{
    // The test rewrites /etc/default/locale, so it runs only inside the sandbox.
    NUV_REQUIRE_SANDBOX();
    struct Case {
        const char* file; // nullptr: no file
        const char* codeset;
    };
    // A missing file, an empty file, and a file without a LANG line all fall back to UTF-8. Blanks
    // around the equals sign and the value are trimmed, and quotes around the value are removed.
    const Case cases[] = {
        {"LANG=ru_RU.UTF-8\n", "UTF-8"},
        {"LANG=C\n", "C"},
        {nullptr, "UTF-8"},
        {"", "UTF-8"},
        {"LANGUAGE=en_US:en\nLANG=de_DE.ISO-8859-1\n", "ISO-8859-1"},
        {"#LANG=ru_RU.KOI8-R\n  # LANG=x.y\nLANG=en_US.UTF-8\n", "UTF-8"},
        {"LC_ALL=ru_RU.CP1251\n LANG = de_DE.ISO-8859-15 \n", "ISO-8859-15"},
        {"LANG=\"ru_RU.KOI8-R\"\n", "KOI8-R"},
        {"LANGUAGE=en_US:en\n", "UTF-8"},
    };
    const std::string path = "/etc/default/locale";
    ASSERT_EQ(std::system("mkdir -p /etc/default"), 0);
    for (const Case& c : cases) {
        // The file is removed before every case so that each starts clean and the no-file case
        // really has none.
        std::remove(path.c_str());
        if (c.file)
            nuvtest::WriteFile(path, c.file);
        EXPECT_EQ(DefaultCodeset(), c.codeset) << (c.file ? c.file : "(no file)");
    }
}

// Names resolve through a private hosts file in a private host-name space.
TEST(Host, HostNameGivesTheCanonicalName)
{
    NUV_REQUIRE_SANDBOX();
    const std::string got = OutputOfChild([] {
        // Resolution is limited to the hosts file written next, so the results do not depend on
        // the network.
        nuvtest::WriteFile("/etc/nsswitch.conf", "hosts: files\n");
        nuvtest::WriteFile("/etc/hosts", "127.0.0.1 localhost\n10.9.8.7 srv.lab.test srv\n");
        // A new UTS namespace gives the child a host name of its own without touching the host's.
        if (unshare(CLONE_NEWUTS) != 0 || sethostname("srv", 3) != 0)
            return std::string("no private host name");
        std::string unresolved;
        const std::string warning = StderrOf([&] { unresolved = HostName("nosuch"); });
        // HostName("") starts from the host's own name, "srv", so all three resolve to the
        // canonical name from the hosts file. A name that does not resolve comes back as given,
        // with a coloured warning on stderr.
        return HostName("") + " " + HostName("srv") + " " + HostName("srv.lab.test") + " " +
               unresolved + " [" + warning + "]";
    });
    EXPECT_EQ(got, "srv.lab.test srv.lab.test srv.lab.test nosuch "
                   "[\033[33m-- WARNING:\nFailed name resolution of host 'nosuch'.\n--\n\033[0;m\n]");
}
