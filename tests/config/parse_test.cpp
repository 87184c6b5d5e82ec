// Parsing the settings text, the template, peer addresses and the value validators.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <functional>
#include <ostream>
#include <string>

#include "config/config.h"
#include "corvane/build_config.h"
#include "environment.h"
#include "temp_folder.h"

namespace corvane {

// Readable failure output for whole-record comparisons.
void PrintTo(const Config& c, std::ostream* os) {
    *os << "{ask_flight=" << c.ask_flight << " key=\"" << c.key << "\" online=" << c.online
        << " map_public=" << c.map_public << " port=" << c.port << " peers=[";
    for (const auto& p : c.peers) *os << '"' << p << "\",";
    *os << "] rate=" << c.rate << " delay=" << c.delay << " fallback_model=\"" << c.fallback_model
        << "\" show_list=" << c.show_list << " damage=" << c.damage << " weapons_log=" << c.weapons_log
        << " update=" << static_cast<int>(c.update) << " relay=\"" << c.relay << "\" map_port=" << c.map_port
        << " flight_number=\"" << c.flight_number << "\" flight_override=" << c.flight_override
        << " destination=\"" << c.destination << "\"}";
}

namespace {

// These values are spelled out on purpose: other tests here build what they expect from
// Config::defaults(), so a changed default would slip past them and shows up here.
TEST(ConfigDefaults, MatchTheDocumentedValues) {
    const Config c = Config::defaults();
    EXPECT_TRUE(c.ask_flight && c.online && c.map_public && c.show_list && c.damage);
    EXPECT_FALSE(c.weapons_log || c.flight_override);
    EXPECT_EQ(c.port, 49505);
    EXPECT_EQ(c.map_port, 49080);
    EXPECT_FLOAT_EQ(c.rate, 20.0f);
    EXPECT_FLOAT_EQ(c.delay, 0.15f);
    EXPECT_EQ(c.update, Mode::Auto);
    // Built from the site constant, so the check holds for whatever site the build was configured
    // with.
    EXPECT_EQ(c.relay, std::string("wss://") + site + "/api/traffic");
    EXPECT_TRUE(c.key.empty() && c.peers.empty() && c.fallback_model.empty() && c.flight_number.empty() &&
                c.destination.empty());
}

// One settings text and the edit that turns the default record into the expected one. An empty
// edit states that the text must leave the defaults untouched.
struct ParseCase {
    const char* text;
    std::function<void(Config&)> change;  // what the text changes in the defaults
};

// Each case compares the whole record, so a value landing in the wrong field fails too.
TEST(ConfigParse, ValuesFromText) {
    // A number counts only if the whole value is one: "0x10" is not read as 0, nor "12,5" as 12,
    // while "25 # packets" works because the remark is cut off first. Rates are clamped to 2-60,
    // so 100 gives 60 and 1 gives 2, but a port out of range is ignored. The key with accented
    // bytes is written as two literals because the "f" after \xA9 would otherwise be read as
    // another hex digit.
    const ParseCase cases[] = {
        // numbers: clamped, locale-free, non-numbers and non-finite values ignored
        {"rate = 100", [](Config& c) { c.rate = 60.0f; }},
        {"rate = 1", [](Config& c) { c.rate = 2.0f; }},
        {"rate = fast", [](Config&) {}},
        {"rate = 25 # packets", [](Config& c) { c.rate = 25.0f; }},
        {"rate = 1e1", [](Config& c) { c.rate = 10.0f; }},
        {"rate = +.5E2", [](Config& c) { c.rate = 50.0f; }},
        {"rate = 12.", [](Config& c) { c.rate = 12.0f; }},
        {"rate = 12,5", [](Config&) {}},
        {"rate = 0x10", [](Config&) {}},
        {"rate = inf", [](Config&) {}},
        {"rate = nan", [](Config&) {}},
        {"rate = 1e999", [](Config&) {}},
        {"rate = 1e39", [](Config&) {}},  // a double, but beyond any float
        {"rate = 1e", [](Config&) {}},
        {"rate = .", [](Config&) {}},
        {"rate =", [](Config&) {}},
        {"delay = -1", [](Config& c) { c.delay = 0.0f; }},
        {"delay = 5", [](Config& c) { c.delay = 2.0f; }},
        {"delay = 0.3", [](Config& c) { c.delay = 0.3f; }},
        {"delay = 1e-50", [](Config& c) { c.delay = 0.0f; }},
        // ports
        {"port = 70000", [](Config&) {}},
        {"port = -1", [](Config&) {}},
        {"port = +8080", [](Config& c) { c.port = 8080; }},
        {"port = 00000000000000000080", [](Config& c) { c.port = 80; }},
        {"port = 65535", [](Config& c) { c.port = 65535; }},
        {"port = 8080x", [](Config&) {}},
        {"port = +", [](Config&) {}},
        {"port = 99999999999999999999999", [](Config&) {}},
        {"map_port = 0", [](Config& c) { c.map_port = 0; }},
        // booleans: anything but the four true words is false
        {"Online = YES", [](Config& c) { c.online = true; }},
        {"online = maybe", [](Config& c) { c.online = false; }},
        {"online =", [](Config& c) { c.online = false; }},
        {"weapons_log = True\nflight_override = on", [](Config& c) { c.weapons_log = c.flight_override = true; }},
        {"ask_flight = 0\nmap_public = no\nshow_list = off\ndamage = 2",
         [](Config& c) { c.ask_flight = c.map_public = c.show_list = c.damage = false; }},
        // update mode
        {"update = Check", [](Config& c) { c.update = Mode::Notify; }},
        {"update = off\nupdate = sometimes", [](Config& c) { c.update = Mode::Off; }},
        // relay
        {"relay = https://example.test/api/traffic",
         [](Config& c) { c.relay = "", c.relay_problem = "relay = https://example.test/api/traffic"; }},
        {"relay = http://x\nrelay = wss://example.test/api/traffic",
         [](Config& c) { c.relay = "wss://example.test/api/traffic"; }},
        {"relay = ws://127.0.0.1:8080/api/traffic?a=b",
         [](Config& c) { c.relay = "ws://127.0.0.1:8080/api/traffic?a=b"; }},
        {"relay_ca = our ca.pem", [](Config& c) { c.relay_ca = "our ca.pem"; }},  // as written until load
        // filtered texts
        {"destination = egll!", [](Config& c) { c.destination = "EGLL"; }},
        {"destination = X1", [](Config& c) { c.destination = ""; }},
        {"flight_number = ab-12 3456 789", [](Config& c) { c.flight_number = "AB12345678"; }},
        {"key = ORB-AB12-cd34-EF56", [](Config& c) { c.key = "ORB-AB12-cd34-EF56"; }},
        {"key = ab cd!e\xC3\xA9" "f", [](Config& c) { c.key = "abcdef"; }},
        {"key = 0123456789-0123456789-0123456789", [](Config& c) { c.key = "0123456789-0123456789-01"; }},
        {"fallback_model = Aircraft/My Plane/a b.acf", [](Config& c) { c.fallback_model = "Aircraft/My Plane/a b.acf"; }},
        // peers append in order; empty ones are skipped
        {"peer = a\npeer =\npeer = b:5000", [](Config& c) { c.peers = {"a", "b:5000"}; }},
        // line structure
        {"port = 1\nport = 2", [](Config& c) { c.port = 2; }},
        {"online = 0\r\nport = 5\r\n", [](Config& c) { c.online = false, c.port = 5; }},
        {"  PORT\t=\t7  ", [](Config& c) { c.port = 7; }},
        {"online 0\n# online = 0\n= 0\nunknown = 0", [](Config&) {}},
        {"online = 0 # was 1", [](Config& c) { c.online = false; }},
        {"key = abc#def", [](Config& c) { c.key = "abc"; }},
        {"\xEF\xBB\xBFonline = 0", [](Config& c) { c.online = false; }},
        {"", [](Config&) {}},
    };
    for (const auto& tc : cases) {
        // Starts from fresh defaults each time, so no case depends on the one before it.
        Config expected = Config::defaults();
        tc.change(expected);
        EXPECT_EQ(Config::parse(tc.text), expected) << "text: " << tc.text;
    }
}

// Pins the wording of the notes as well as their line numbers, so rewording a message in the
// parser means changing it here too.
TEST(ConfigParse, EveryLineNotTakenAsItStandsIsNotedWithItsNumberAndWhatWasUsed) {
    const std::string text =
        "# comment\n"
        "port = 70000\n"
        "update = sometimes\n"
        "rate = fast\n"
        "delay = 5\n"
        "onlin = 0\n"
        "a line without equals\n"
        "online = maybe\n"
        "key = ORB-1234 SECRET\n"
        "destination = X1\n"
        "relay = https://127.0.0.1:8080/api/traffic\x1b[2J\n"
        "\n"
        "port = 4000   # fine\n";
    std::vector<std::string> notes;
    const Config c = Config::parse(text, &notes);
    EXPECT_EQ(c.port, 4000);
    // Each note quotes its line, with two exceptions to plain copying: the key's value is replaced
    // by "...", and the escape byte \x1b in the relay line comes out as the replacement character
    // EF BF BD, so no terminal control sequence reaches the output.
    const std::vector<std::string> expected = {
        R"(settings line 2, "port = 70000": not a port number (0 to 65535); 49505 kept)",
        R"(settings line 3, "update = sometimes": not auto, notify or off; auto kept)",
        R"(settings line 4, "rate = fast": not a number; 20 kept)",
        R"(settings line 5, "delay = 5": out of 0 to 2; 2 used)",
        R"(settings line 6, "onlin = 0": no such setting; ignored)",
        R"(settings line 7, "a line without equals": not "name = value"; ignored)",
        R"(settings line 8, "online = maybe": not 1 or 0; taken as 0)",
        R"(settings line 9, "key = ...": a pilot key has letters, digits and "-" only, at most 24: the rest was dropped)",
        R"(settings line 10, "destination = X1": an airport code of 3 or 4 letters or digits; "" used)",
        "settings line 11, \"relay = https://127.0.0.1:8080/api/traffic\xEF\xBF\xBD[2J\": not a ws:// or wss:// address; no "
        "relay is used until the line is mended",
    };
    EXPECT_EQ(notes, expected);
    // Looks through every note, not just the key's own, for the part of the key line that was
    // dropped.
    for (const auto& line : notes) EXPECT_EQ(line.find("SECRET"), std::string::npos) << "a key is never logged";

    // Drops the ten notes from above so that the comparison sees only what the template gives.
    notes.clear();
    Config::parse(settings_template(), &notes);
    EXPECT_EQ(notes, std::vector<std::string>{}) << "the template is clean";
}

TEST(ConfigParse, RateStaysPutAfterBadLaterValue) {
    // A bad value keeps the previous one, not the default.
    EXPECT_FLOAT_EQ(Config::parse("rate = 30\nrate = nan\nrate = x").rate, 30.0f);
    // Ports follow the same rule: 1000 stays, where a fall back to the default would give 49505.
    EXPECT_EQ(Config::parse("port = 1000\nport = 70000").port, 1000);
}

// Switches LC_NUMERIC to a locale whose decimal mark is a comma, compiling one into a
// temporary folder when none is installed and the system can build one; restores all on exit.
class CommaLocale {
public:
    // A null name only asks for the current locale. The answer is copied into a string before
    // try_names() runs, because a later setlocale call may overwrite the buffer it points to.
    CommaLocale() : old_(std::setlocale(LC_NUMERIC, nullptr)) {
        // With a suitable locale installed, neither the folder nor the LOCPATH change is needed
        // and both stay empty.
        if (try_names()) return;
#if !defined(_WIN32)  // Windows has its locales built in
        folder_.emplace("corvane-locale");
        const std::string folder = folder_->path().string();
        // The slash in the output path makes localedef write there instead of into the system's
        // locale store. The last path component has to be one of the names try_names() asks for.
        const std::string cmd = "localedef -i de_DE -f UTF-8 '" + folder + "/de_DE.UTF-8' >/dev/null 2>&1";
        // The empty check comes first, since an empty folder would point the command at the root
        // directory. Either way out leaves active_ false and the test is skipped.
        if (folder.empty() || std::system(cmd.c_str()) != 0) return;
        // Has to be set before the second attempt: setlocale looks in LOCPATH for the locale just
        // compiled.
        locpath_.emplace("LOCPATH", folder.c_str());
        try_names();
#endif
    }
    // The body runs before the members are destroyed, so the old locale is back while the compiled
    // one and LOCPATH are still in place.
    ~CommaLocale() { std::setlocale(LC_NUMERIC, old_.c_str()); }
    // A copy would restore the locale a second time, at the end of its own life.
    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;
    bool active() const { return active_; }

private:
    // Stops at the first name that the system accepts and that really has a decimal comma. A name
    // accepted without one leaves LC_NUMERIC switched while the loop goes on; the destructor
    // undoes that too.
    bool try_names() {
        // The same locales go by different spellings on different systems; the last is the Windows
        // form.
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "German_Germany.1252"}) {
            // localeconv() describes the locale now in force, so it can only be asked after
            // setlocale has succeeded.
            if (std::setlocale(LC_NUMERIC, name) != nullptr && *std::localeconv()->decimal_point == ',') {
                return active_ = true;
            }
        }
        return false;
    }
    std::string old_;
    std::optional<testing::TempFolder> folder_;
    // Declared after folder_ and so destroyed before it: LOCPATH stops pointing at the folder
    // before the folder goes.
    std::optional<testing::EnvironmentGuard> locpath_;
    bool active_ = false;
};

TEST(ConfigParse, NumbersIgnoreTheProcessLocale) {
    CommaLocale comma;
    // The skip returns from the test, and the destructor of comma still runs.
    if (!comma.active()) GTEST_SKIP() << "no comma-decimal locale available";
    // Under a decimal comma, strtod would stop at the point and read 0.25 as 0, and would take
    // 12,5 as 12.5. The parser must give 0.25 for the first and refuse the second, leaving the
    // default rate of 20.
    const Config c = Config::parse("delay = 0.25\nrate = 12,5");
    EXPECT_FLOAT_EQ(c.delay, 0.25f);
    EXPECT_FLOAT_EQ(c.rate, 20.0f);
}

TEST(SettingsTemplate, ParsesToTheDefaults) {
    EXPECT_EQ(Config::parse(settings_template()), Config::defaults());
}

TEST(SettingsTemplate, WindowsLineEndsSayTheSame) {
    const std::string crlf = settings_template("\r\n");
    std::string lf = crlf;
    std::erase(lf, '\r');
    EXPECT_EQ(lf, settings_template());
    // Needed beside the comparison above, which would also hold if the line-end argument were
    // ignored. The count matches the 65 line feeds checked in ShapeAndFixedLines, so adding a
    // template line changes both.
    EXPECT_EQ(std::count(crlf.begin(), crlf.end(), '\r'), 65);
    EXPECT_EQ(Config::parse(crlf), Config::defaults());
}

TEST(SettingsTemplate, ShapeAndFixedLines) {
    const std::string t = settings_template();
    // Fatal, because back() on an empty string is undefined.
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.back(), '\n');
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 65);
    // The placeholder must have been replaced by the real site name throughout.
    EXPECT_EQ(t.find("{site}"), std::string::npos);
    EXPECT_EQ(t.find('\r'), std::string::npos);
    // rfind with position 0 can match only at the very start, so this checks how the text begins.
    EXPECT_EQ(t.rfind("# XP Corvane settings. Edit, save, then Plugins > XP Corvane > Reload settings.\n\n", 0), 0u);
    EXPECT_NE(t.find("\n# flight_override = 0      (1 = the typed number even when the FMS has one)\n"), std::string::npos);
    EXPECT_NE(t.find("With the map's live position (\xF0\x9F\x93\xA1) on, the site fills it in.\n"), std::string::npos);
    // A group's pilot finds the two lines that join the group side by side.
    EXPECT_NE(t.find(std::string("\n# relay = wss://") + site + "/api/traffic\n# relay_ca = our-group-ca.pem\n\n"),
              std::string::npos);
    EXPECT_NE(t.find("\n# map_port = 49080\n"), std::string::npos);
    EXPECT_NE(t.find("the key your group's admin gave you.\nkey =\n"), std::string::npos);
    // Only ranges the parser keeps to.
    EXPECT_NE(t.find("(2-60) and smoothing delay in seconds (0-2;"), std::string::npos);
    EXPECT_TRUE(t.ends_with("\n# map_origins = https://map.example.org http://192.168.1.20:8080\n"));
}

TEST(ConfigParse, MapOriginsKeepOnlyOriginsInTheBrowsersSpelling) {
    EXPECT_EQ(Config::parse("map_origins = https://Map.Example.org/ http://192.168.1.20:8080,http://a.test\n")
                  .map_origins,
              (std::vector<std::string>{"https://map.example.org", "http://192.168.1.20:8080", "http://a.test"}));
    // Not origins: no scheme, another scheme, a path, a wildcard, nothing after the scheme.
    std::vector<std::string> notes;
    EXPECT_EQ(Config::parse("map_origins = map.example.org ftp://a.test https://a.test/map * https:// http:///\n",
                            &notes)
                  .map_origins,
              std::vector<std::string>{});
    // One note covers the whole line and counts the entries left out, rather than one note for
    // each.
    EXPECT_EQ(notes, std::vector<std::string>{
                         "settings line 1, \"map_origins = map.example.org ftp://a.test https://a.test/map * https:// "
                         "http:///\": 6 entries are not an origin (http:// or https://, a host, an optional :port); "
                         "left out"});
    // A later line replaces an earlier one; the list and each entry are bounded.
    EXPECT_EQ(Config::parse("map_origins = https://a.test\nmap_origins = https://b.test\n").map_origins,
              std::vector<std::string>{"https://b.test"});
    std::string many = "map_origins =";
    for (int i = 0; i < 30; ++i) many += " https://" + std::to_string(i) + ".test";
    notes.clear();
    EXPECT_EQ(Config::parse(many, &notes).map_origins.size(), Config::max_map_origins);
    // Fatal, since notes[0] is read next.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(notes[0].ends_with(": more than 16 origins; left out")) << notes[0];
    const std::string longest = "https://" + std::string(Config::max_origin_length - 8, 'a');
    EXPECT_EQ(Config::parse("map_origins = " + longest + " " + longest + "a").map_origins,
              std::vector<std::string>{longest});
}

TEST(ConfigPeerAddrs, PortKeptOrDefaultAppended) {
    Config c;
    c.port = 50001;  // the own port never leaks into peer addresses
    // What follows the last colon counts as a port only if it is a valid one; "+80" and "0" are,
    // and stay as written. Otherwise the whole text is taken as the host and gets the default
    // port, so "host:" becomes "host::49505" and "host:65536" becomes "host:65536:49505".
    c.peers = {"10.0.0.5", "pc.local:5000", "pc.local:abc", "host:+80", "host:", "host:65536", "[::1]:7000",
               "h:0"};
    const std::vector<std::string> expected = {"10.0.0.5:49505", "pc.local:5000", "pc.local:abc:49505",
                                               "host:+80",       "host::49505",   "host:65536:49505",
                                               "[::1]:7000",     "h:0"};
    EXPECT_EQ(c.peer_addrs(), expected);
    EXPECT_TRUE(Config{}.peer_addrs().empty());
}

TEST(ConfigParse, PeersAreBoundedInNumberAndLength) {
    std::string text;
    const std::string longest(Config::max_peer_length, 'a');
    text += "peer = " + longest + "\npeer = " + longest + "b\n";  // the second is too long
    // Offers more peers than fit, so the limit has to cut the list.
    for (std::size_t i = 0; i < Config::max_peers + 10; ++i) text += "peer = p" + std::to_string(i) + "\n";
    const Config c = Config::parse(text);
    ASSERT_EQ(c.peers.size(), Config::max_peers);
    EXPECT_EQ(c.peers.front(), longest);
    // p0 comes straight after the longest name, so the overlong one took up no place.
    EXPECT_EQ(c.peers[1], "p0");
    // The longest name holds index 0 and p0 index 1, so index n holds p(n-1). With a limit of 4
    // the list would be longest, p0, p1, p2, ending in p(4-2).
    EXPECT_EQ(c.peers.back(), "p" + std::to_string(Config::max_peers - 2));
}

TEST(Validators, FlightNumber) {
    // Only ASCII letters and digits stay, upper-cased, and the result is cut to 10: "ab-12 3456
    // 789" filters to the 11 characters AB123456789 and loses the last.
    const std::pair<const char*, const char*> cases[] = {
        {"ab-12 3456 789", "AB12345678"}, {"afl123", "AFL123"}, {"", ""},
        {"--- !", ""},                    {"\xC3\xA9z9", "Z9"},  {"ABCDEFGHIJ", "ABCDEFGHIJ"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(flight_number(in), out) << in;
}

TEST(Validators, Airport) {
    // The length is judged after filtering, so "e g l l" passes as EGLL. Unlike a flight number, a
    // code that is too long is refused, not cut: EGLLX gives "". The literal is split before the
    // "2" because that digit would otherwise join the hex escape.
    const std::pair<const char*, const char*> cases[] = {
        {"egll!", "EGLL"}, {"X1", ""},   {"lax", "LAX"},  {"e g l l", "EGLL"},
        {"EGLLX", ""},     {"", ""},     {"k1\xC3\xA9" "2", "K12"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(airport(in), out) << in;
}

TEST(Validators, ParseMode) {
    // Case does not matter but spaces do: " auto" is refused here, so trimming is up to the
    // caller. "true" is no mode either, although it is a true word for the boolean settings.
    const std::pair<const char*, std::optional<Mode>> cases[] = {
        {"auto", Mode::Auto},     {"ON", Mode::Auto},      {"Yes", Mode::Auto},    {"1", Mode::Auto},
        {"check", Mode::Notify},  {"NOTIFY", Mode::Notify}, {"off", Mode::Off},    {"No", Mode::Off},
        {"0", Mode::Off},         {"", std::nullopt},       {"sometimes", std::nullopt},
        {" auto", std::nullopt},  {"true", std::nullopt},
    };
    // The quotes make an empty input or a leading space visible in the failure message.
    for (const auto& [in, out] : cases) EXPECT_EQ(parse_mode(in), out) << '"' << in << '"';
}

}  // namespace
}  // namespace corvane
