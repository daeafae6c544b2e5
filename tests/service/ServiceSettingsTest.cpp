// The service address from the settings files: what a setting may say, which file wins, and that
// a setting that does not read is an error naming its file rather than a quiet fall-back.
#include "ServiceSettings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace tuvo::test {
namespace {

// The optional says both whether the text must parse and what it must parse to, so one loop can
// check good and bad rows alike.
struct AddressCase {
    const char* text;
    std::optional<ServiceAddress> address; // nullopt: refused
};

TEST(ServiceSettingsTest, ReadsAddresses) {
    // Rows without a port expect the scheme's own, 80 for http and 443 for https. The port rows 0
    // and 65536 lie one step outside 1 to 65535. A lone closing slash is let through, but a path
    // such as /tuvo after the host is not.
    const AddressCase cases[] = {
        {"https://memo.example.org", ServiceAddress{Scheme::Https, "memo.example.org", 443}},
        {"http://memo.example.org", ServiceAddress{Scheme::Http, "memo.example.org", 80}},
        {"http://127.0.0.1:38999", ServiceAddress{Scheme::Http, "127.0.0.1", 38999}},
        {"https://memo.example.org:8443/", ServiceAddress{Scheme::Https, "memo.example.org", 8443}},
        {"http://localhost", ServiceAddress{Scheme::Http, "localhost", 80}},
        {"ftp://memo.example.org", std::nullopt},
        {"memo.example.org", std::nullopt},
        {"HTTP://memo.example.org", std::nullopt},
        {"http://", std::nullopt},
        {"http://memo.example.org:0", std::nullopt},
        {"http://memo.example.org:65536", std::nullopt},
        {"http://memo.example.org:80x", std::nullopt},
        {"http://memo.example.org:", std::nullopt},
        {"http://memo.example.org/tuvo", std::nullopt},
        {"http://user@memo.example.org", std::nullopt},
        {"http://memo example.org", std::nullopt},
        {"http://-memo.example.org", std::nullopt},
        {"http://memo..example.org", std::nullopt},
        {"http://[::1]:8080", std::nullopt},
        {"http://memo.example.org\r\nX-Evil: 1", std::nullopt},
    };
    for (const auto& c : cases) {
        std::string fault;
        const auto address = ParseServiceAddress(c.text, &fault);
        ASSERT_EQ(address.has_value(), c.address.has_value()) << c.text << ": " << fault;
        if (!address) {
            EXPECT_FALSE(fault.empty()) << c.text;
            continue;
        }
        EXPECT_EQ(address->scheme, c.address->scheme) << c.text;
        EXPECT_EQ(address->host, c.address->host) << c.text;
        EXPECT_EQ(address->port, c.address->port) << c.text;
    }
}

// No service with fault false is a file that says nothing; no service with fault true is one that
// does not read. The two must stay distinguishable.
struct FileCase {
    const char* name;
    const char* text;
    std::optional<std::string> service;
    bool fault;
};

TEST(ServiceSettingsTest, ReadsSettingsFiles) {
    const FileCase cases[] = {
        {"one_line", "service = https://memo.example.org\n", "https://memo.example.org", false},
        {"comments_and_blanks", "# where\n\n; also a comment\n  service=http://a.example:81  \r\n",
         "http://a.example:81", false},
        {"last_wins", "service = http://a.example\nservice = http://b.example\n", "http://b.example", false},
        {"empty", "", std::nullopt, false},
        {"only_comments", "# service = http://a.example\n", std::nullopt, false},
        {"not_name_value", "service http://a.example\n", std::nullopt, true},
        {"unknown_name", "servce = http://a.example\n", std::nullopt, true},
    };
    for (const auto& c : cases) {
        std::string fault;
        const auto service = ServiceSettingIn(c.text, &fault);
        EXPECT_EQ(service, c.service) << c.name;
        // Compared as a bool so that both directions count: a good row must also leave fault
        // empty.
        EXPECT_EQ(!fault.empty(), c.fault) << c.name << ": " << fault;
    }
}

// Points the XDG variables at a private folder tree, so the tests neither read nor touch the
// settings of whoever runs them. The search order is home, then sys1, then sys2.
class ServiceSettingsFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = std::filesystem::temp_directory_path() /
                 ("tuvo-settings-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The seed can be the same from run to run, so a run that was cut off may have left this
        // very folder, with a tuvo.conf that would spoil the next one.
        std::filesystem::remove_all(m_root);
        // Only home is made here. sys1 and sys2 do not exist until Write makes them, so the tests
        // also cover system folders that are missing.
        std::filesystem::create_directories(m_root / "home");
        ::setenv("XDG_CONFIG_HOME", (m_root / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", ((m_root / "sys1").string() + ":" + (m_root / "sys2").string()).c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("XDG_CONFIG_DIRS");
        std::filesystem::remove_all(m_root);
    }
    // The temporary stream is closed at the end of its statement, so the text is in the file
    // before ApplyServiceSettings reads it. A second call for the same dir replaces the first
    // text.
    void Write(const std::string& dir, const std::string& text) {
        std::filesystem::create_directories(m_root / dir / "tuvo");
        std::ofstream(m_root / dir / "tuvo" / "tuvo.conf") << text;
    }
    // Host and port appear in no settings file below, so a check can tell a kept address from a
    // replaced one.
    ServiceConfig Built() {
        ServiceConfig config;
        config.host = "built.example";
        config.port = 38517;
        return config;
    }

    std::filesystem::path m_root;
};

TEST_F(ServiceSettingsFilesTest, NoFileKeepsTheBuildsAddress) {
    ServiceConfig config = Built();
    EXPECT_EQ(ApplyServiceSettings(config), "");
    EXPECT_EQ(config.host, "built.example");
    EXPECT_EQ(config.port, 38517);
}

TEST_F(ServiceSettingsFilesTest, MembersFileWinsOverTheSystemsAndTheFirstSystemFolderOverLaterOnes) {
    Write("sys2", "service = http://second.example\n");
    Write("sys1", "service = https://first.example:8443\n");
    ServiceConfig config = Built();
    EXPECT_EQ(ApplyServiceSettings(config), "");
    EXPECT_EQ(config.scheme, Scheme::Https);
    EXPECT_EQ(config.host, "first.example");
    EXPECT_EQ(config.port, 8443);

    // The files in sys1 and sys2 stay in place, so home has to win against both.
    Write("home", "service = http://127.0.0.1:38999\n");
    // Starts afresh; otherwise values from the first call could pass for results of the second.
    config = Built();
    EXPECT_EQ(ApplyServiceSettings(config), "");
    EXPECT_EQ(config.scheme, Scheme::Http);
    EXPECT_EQ(config.host, "127.0.0.1");
    EXPECT_EQ(config.port, 38999);
}

TEST_F(ServiceSettingsFilesTest, AFaultyFileStopsWithItsNameEvenBesideAGoodOne) {
    // This file comes first in the search order and reads well. A look-up that stopped there would
    // return "" and miss the fault in sys1.
    Write("home", "service = http://127.0.0.1:38999\n");
    Write("sys1", "service = gopher://old.example\n");
    ServiceConfig config = Built();
    const std::string fault = ApplyServiceSettings(config);
    EXPECT_NE(fault.find((m_root / "sys1" / "tuvo" / "tuvo.conf").string()), std::string::npos) << fault;
    EXPECT_NE(fault.find("gopher://old.example"), std::string::npos) << fault;
    EXPECT_EQ(config.host, "built.example") << "a fault must change nothing";
}

} // namespace
} // namespace tuvo::test
