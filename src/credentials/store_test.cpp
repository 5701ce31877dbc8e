// These tests use a real Secret Service: CTest runs them through
// tests/run-with-secret-service, which starts a private session bus with an
// unlocked gnome-keyring of its own.
#include "credentials/store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "support/private_bus.h"

namespace credentials {
namespace {

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* ready = std::getenv("TAVIK_SECRET_SERVICE");
    if (ready == nullptr || std::string(ready) != "1") {
      const char* why = std::getenv("TAVIK_SECRET_SERVICE_SKIP");
      GTEST_SKIP() << "no Secret Service for this test: "
                   << (why != nullptr ? why : "not run through tests/run-with-secret-service");
    }
  }
  // Each test has targets of its own.
  SystemStore store(const std::string& name) const {
    return NewNamedStore("TAVIKTracker.Test." +
                         std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "." + name);
  }
};

TEST_F(SecretServiceTest, SaveTrimsTheSecretAndLoadGivesItBack) {
  const char* values[] = {"token-123\r\n", "  token-123", "\ttoken-123 \n", "\xC2\xA0token-123\xE2\x80\x83"};
  for (const char* value : values) {
    SCOPED_TRACE(value);
    SystemStore s = store("a");
    ASSERT_TRUE(s.Save(value).has_value());
    auto loaded = s.Load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
    EXPECT_EQ(*loaded, "token-123");
    // What the service keeps is already trimmed.
    EXPECT_EQ(detail::readSecret(s.Target()).value(), std::optional<std::string>("token-123"));
  }
}

TEST_F(SecretServiceTest, SecretBytesAreKeptExactly) {
  SystemStore s = store("bytes");
  const std::string secret = "p\xC3\xA4ss \xE2\x9C\x93 \"quoted\" \\ end";
  ASSERT_TRUE(s.Save(secret).has_value());
  EXPECT_EQ(s.Load().value(), secret);
  // A newer secret replaces the older one.
  ASSERT_TRUE(s.Save("second").has_value());
  EXPECT_EQ(s.Load().value(), "second");
}

TEST_F(SecretServiceTest, SecretOfTheLargestSizeIsKept) {
  SystemStore s = store("largest");
  const std::string largest(kMaxSecretBytes, 'k');
  ASSERT_TRUE(s.Save("  " + largest + "\n").has_value());
  EXPECT_EQ(s.Load().value(), largest);
}

// Needs no Secret Service: the size is refused before the bus is asked, so
// neither a bus that would drop the connection (and end this process) nor a
// missing one decides the outcome.
TEST(SecretSize, LargerSecretsAreRefusedBeforeAnyBusCall) {
  for (size_t size : {kMaxSecretBytes + 1, size_t{64} << 20}) {
    SCOPED_TRACE(size);
    auto st = NewNamedStore("TAVIKTracker.Test.SecretSize").Save(std::string(size, 'k'));
    ASSERT_FALSE(st.has_value());
    EXPECT_FALSE(base::Is(st.error(), kUnsupported));
    EXPECT_EQ(st.error().Text(), fmt::format("cannot save a TAVIKTracker token of {} bytes: at most 65536 bytes fit",
                                             size));
  }
}

TEST_F(SecretServiceTest, BlankSaveIsRefusedAndKeepsTheOlderSecret) {
  SystemStore s = store("blank");
  ASSERT_TRUE(s.Save("older").has_value());
  for (const char* blank : {"", " ", "\r\n\t", "\xE3\x80\x80"}) {
    auto st = s.Save(blank);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "cannot save an empty TAVIKTracker token");
  }
  EXPECT_EQ(s.Load().value(), "older");
  // The same words for the pairing key's store.
  auto key = NewNamedStore(std::string(kRemoteSimulatorTarget)).Save("  ");
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().Text(), "cannot save an empty TAVIKTracker token");
}

TEST_F(SecretServiceTest, MissingOrBlankSecretIsNotFound) {
  SystemStore never = store("never");
  auto missing = never.Load();
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), kNotFound));
  EXPECT_TRUE(base::Is(missing.error(), base::kNotFound));
  EXPECT_EQ(missing.error().Text(), "saved credential not found");

  // Secrets written by something else: blank or empty.
  for (const char* raw : {"   \n", ""}) {
    SystemStore s = store("raw");
    ASSERT_TRUE(detail::writeSecret(s.Target(), raw).has_value());
    auto loaded = s.Load();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(base::Is(loaded.error(), kNotFound));
  }
}

TEST_F(SecretServiceTest, DeleteOfAMissingSecretSucceedsEveryTime) {
  SystemStore s = store("gone");
  EXPECT_TRUE(s.Delete().has_value());
  EXPECT_TRUE(s.Delete().has_value());
  ASSERT_TRUE(s.Save("x").has_value());
  EXPECT_TRUE(s.Delete().has_value());
  EXPECT_TRUE(base::Is(s.Load().error(), kNotFound));
  EXPECT_TRUE(s.Delete().has_value());
}

TEST_F(SecretServiceTest, TheTwoTargetsAreIndependent) {
  SystemStore token = NewStore();
  SystemStore key = NewNamedStore(std::string(kRemoteSimulatorTarget));
  EXPECT_EQ(token.Target(), "MarvessaVA.TAVIKTracker.RememberMe");
  EXPECT_EQ(key.Target(), "MarvessaVA.TAVIKTracker.RememberMe.RemoteSimulator");
  ASSERT_TRUE(token.Save("sign-in token").has_value());
  ASSERT_TRUE(key.Save("pairing key").has_value());
  EXPECT_EQ(token.Load().value(), "sign-in token");
  EXPECT_EQ(key.Load().value(), "pairing key");
  ASSERT_TRUE(token.Delete().has_value());
  EXPECT_TRUE(base::Is(token.Load().error(), kNotFound));
  EXPECT_EQ(key.Load().value(), "pairing key");
  ASSERT_TRUE(key.Delete().has_value());
}

TEST_F(SecretServiceTest, TargetThatCannotBeAnAttributeIsRefused) {
  SystemStore nul(std::string(kRememberMeTarget) + '\0' + "other");
  for (auto st : {nul.Save("x"), nul.Delete()}) {
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "invalid credential target: it holds a NUL character");
  }
  auto bad = SystemStore("bad\xFF").Load();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "invalid credential target: it is not valid UTF-8");
  // Nothing was stored under the cut-short name.
  EXPECT_TRUE(base::Is(NewStore().Load().error(), kNotFound));
}

// The process keeps its first session bus connection, so these run in a
// fresh child process with the bus of their choice.
class NoSecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Every operation of a store must report kUnsupported.
int expectUnsupportedEverywhere() {
  SystemStore s = NewStore();
  auto load = s.Load();
  auto save = s.Save("secret");
  auto del = s.Delete();
  bool ok = !load && base::Is(load.error(), kUnsupported) && !save && base::Is(save.error(), kUnsupported) &&
            !del && base::Is(del.error(), kUnsupported) && base::Is(load.error(), base::kUnsupported) &&
            load.error().Text().starts_with("secure credential storage is unsupported on this platform: ");
  return ok ? 0 : 1;
}

TEST_F(NoSecretServiceTest, NoSessionBusIsUnsupported) {
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tavik-bus", 1);
        ::unsetenv("DISPLAY");
        // _exit: the child ends without the at-exit work of the test program.
        ::_exit(expectUnsupportedEverywhere());
      },
      ::testing::ExitedWithCode(0), "");
}

int onBusWithoutSecretService() {
  auto bus = support::PrivateBus::Start();
  if (!bus) return 2;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", (*bus)->Address().c_str(), 1);
  return expectUnsupportedEverywhere();
}

TEST_F(NoSecretServiceTest, BusWithoutSecretServiceIsUnsupported) {
  // The private bus daemon is stopped as the function returns.
  EXPECT_EXIT(::_exit(onBusWithoutSecretService()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace credentials
