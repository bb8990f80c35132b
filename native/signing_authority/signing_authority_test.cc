/*
 * Tests the requirement texts and both C exports by signing copies of this test program. The
 * fixture creates a temporary directory and loads the build's signing key, skipping when that key
 * is not a trusted anchor. copy_of_self copies the running executable and signs it with a chosen
 * identifier, team and key, and hash_of reads the resulting code-directory hash. Process trust is
 * tested by running each signed copy with the probe variable set, so the copy reports its own
 * verdict through its exit status.
 */
#include "native/signing_authority/signing_authority.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/sha256.h"
#include "native/signing_authority/requirement_texts.h"
#include "platform/codesign/code_signing.h"
#include "platform/codesign/signer.h"

namespace pellora::signing_authority {
namespace {

namespace cs = pellora::platform::codesign;
namespace fs = std::filesystem;

constexpr const char* kProbeEnv = "PELLORA_AUTHORITY_TEST_PROBE";
// Adding this base turns verdicts -1, 0 and 1 into exit statuses 9, 10 and 11, because an exit
// status cannot be negative.
constexpr int kProbeExitBase = 10;

// Started again from a (re)signed copy by ProcessTrustFollowsTheOwnSignature: report this process's verdict
// in the exit status and never enter the test runner.
[[maybe_unused]] const int kProbe = [] {
  // This initializer runs during static initialization, before the test runner starts, so a probe
  // child exits before any test runs.
  if (getenv(kProbeEnv) == nullptr) return 0;
  _exit(kProbeExitBase + pellora_current_process_is_trusted_distribution());
}();

const std::string kApp = DESKTOP_APP_SIGNING_IDENTIFIER;
const std::string kTeam = SIGNING_TEAM_IDENTIFIER;

TEST(RequirementTextsTest, AreMadeFromTheSigningSettings) {
  // The expected texts are built independently here, then compared with the functions' output.
  const std::string clause = "(identifier \"" + kApp + "\" or identifier \"" + kApp + ".dev\")";
  const std::string trusted = "anchor apple generic and certificate leaf[subject.OU] = \"" + kTeam + "\"";
  EXPECT_EQ(desktop_identifier_clause(), clause);
  EXPECT_EQ(trusted_distribution_requirement(), trusted);
  EXPECT_EQ(authority_bundle_requirement(), trusted + " and " + clause);
  EXPECT_EQ(format_peer_code_signing_requirement(), clause + " and " + trusted);
  // Calling twice checks that the run-time formatting gives the same text each time.
  EXPECT_EQ(format_peer_code_signing_requirement(), format_peer_code_signing_requirement());
  const std::string peer = format_peer_code_signing_requirement();
  for (std::string_view text : {trusted_distribution_requirement(), authority_bundle_requirement(),
                                std::string_view(peer)}) {
    // Each composed text must also parse as a requirement, not only match the expected characters.
    EXPECT_TRUE(cs::Requirement::parse(text).has_value()) << text;
  }
}

TEST(RequirementTextsTest, TrustedDistributionRequirementHas68CharactersWithTheBuildTeam) {
  ASSERT_EQ(kTeam.size(), 10u);
  // The prefix up to and including the opening quotation mark is 57 characters, so a 10-character
  // team and the closing mark make 68.
  EXPECT_EQ(trusted_distribution_requirement().size(), 68u);
}

class AuthorityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pellora-authority-XXXXXX";
    // mkdtemp replaces the X characters in place, so afterwards pattern holds the created
    // directory's path.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    auto key = cs::SigningKey::load_pem(PELLORA_TEST_SIGNING_KEY);
    ASSERT_TRUE(key.ok()) << key.error();
    anchor_.emplace(std::move(*key));
    const auto anchors = cs::trusted_anchor_keys();
    // Copies signed with a key the platform does not trust as an anchor would fail every case, so
    // these tests are skipped instead.
    if (std::find(anchors.begin(), anchors.end(), anchor_->public_key()) == anchors.end()) {
      GTEST_SKIP() << "the build signs with a key that is not its trusted anchor";
    }
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A copy of this test program, signed as asked (unsigned when identifier is empty).
  fs::path copy_of_self(const std::string& name, const std::string& identifier, const std::string& team,
                        const cs::SigningKey* key = nullptr) {
    const fs::path path = dir_ / name;
    // /proc/self/exe names the running test binary, so each copy carries the probe initializer.
    fs::copy_file("/proc/self/exe", path);
    if (!identifier.empty()) {
      Status status = cs::sign_program_file(path, path, identifier, team, key ? *key : *anchor_);
      EXPECT_TRUE(status.ok()) << status.error();
    }
    return path;
  }

  static cs::CodeDirectoryHash hash_of(const fs::path& path) {
    std::unique_ptr<cs::StaticCode> code;
    cs::SigningInformation info;
    EXPECT_EQ(cs::static_code_create_with_path(path.string(), 0, &code), cs::STATUS_OK);
    EXPECT_EQ(cs::code_copy_signing_information(*code, 0, &info), cs::STATUS_OK);
    EXPECT_TRUE(info.unique.has_value());
    return info.unique.value_or(cs::CodeDirectoryHash{});
  }

  fs::path dir_;
  std::optional<cs::SigningKey> anchor_;
};

TEST_F(AuthorityTest, ProcessTrustFollowsTheOwnSignature) {
  // This test program itself is not signed: its signature cannot be evaluated at all.
  EXPECT_EQ(pellora_current_process_is_trusted_distribution(), -1);

  auto untrusted = cs::SigningKey::generate();
  ASSERT_TRUE(untrusted.ok());
  struct Case {
    const char* name;
    std::string identifier, team;
    const cs::SigningKey* key;
    int verdict;
  };
  // The build team with the anchor key is trusted (1). Another team or an untrusted key gives a
  // valid signature that misses the requirement (0). An unsigned copy cannot be evaluated (-1).
  const Case cases[] = {
      {"team", "com.example.worker", kTeam, nullptr, 1},
      {"other-team", "com.example.worker", "AAAAAAAAAA", nullptr, 0},
      {"untrusted-anchor", "com.example.worker", kTeam, &*untrusted, 0},
      {"unsigned", "", "", nullptr, -1},
  };
  for (const Case& c : cases) {
    const fs::path program = copy_of_self(c.name, c.identifier, c.team, c.key);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The probe variable is set only in the child, so the parent keeps running the tests.
      setenv(kProbeEnv, "1", 1);
      execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      // Reached only when execl fails; 127 matches no expected status.
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child that crashed or was killed fails here instead of being read as a verdict.
    ASSERT_TRUE(WIFEXITED(status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(status), kProbeExitBase + c.verdict) << c.name;
  }
}

TEST_F(AuthorityTest, BundleValidation) {
  const fs::path app = copy_of_self("app", kApp, kTeam);
  const fs::path dev = copy_of_self("dev", kApp + ".dev", kTeam);
  const fs::path other_team = copy_of_self("other-team", kApp, "AAAAAAAAAA");
  const fs::path other_app = copy_of_self("other-app", "com.example.other", kTeam);
  const fs::path plain = copy_of_self("plain", "", "");
  // The expected hash is taken from the app copy, so cases that use app as the executable pass the
  // hash comparison.
  const cs::CodeDirectoryHash hash = hash_of(app);
  cs::CodeDirectoryHash off_by_one = hash;
  // Flipping the lowest bit of the last byte gives a hash that differs in exactly one byte.
  off_by_one[19] ^= 1;

  struct Case {
    const char* name;
    fs::path bundle, executable;
    const cs::CodeDirectoryHash* expected;
    int32_t result;
  };
  // The ".dev" identifier satisfies the identifier clause. Another team, another identifier, an
  // unsigned file or a missing file yields EACCES.
  const Case cases[] = {
      {"valid", app, app, &hash, 0},
      {"development identifier", dev, app, &hash, 0},
      {"one hash byte differs", app, app, &off_by_one, EACCES},
      {"bundle of another team", other_team, app, &hash, EACCES},
      {"bundle of another app", other_app, app, &hash, EACCES},
      {"unsigned bundle", plain, app, &hash, EACCES},
      {"unsigned executable", app, plain, &hash, EACCES},
      {"missing bundle", dir_ / "missing", app, &hash, EACCES},
      {"missing executable", app, dir_ / "missing", &hash, EACCES},
  };
  for (const Case& c : cases) {
    // Both names are checked with every case, since they must behave as one function.
    EXPECT_EQ(pellora_validate_graph_authority_bundle(c.bundle.c_str(), c.executable.c_str(), c.expected->data(),
                                                      20),
              c.result)
        << c.name;
    EXPECT_EQ(pellora_validate_apple_speech_authority_bundle(c.bundle.c_str(), c.executable.c_str(),
                                                             c.expected->data(), 20),
              c.result)
        << c.name;
  }
}

TEST_F(AuthorityTest, BundleValidationRefusesBadArgumentsFirst) {
  const fs::path app = copy_of_self("app", kApp, kTeam);
  const cs::CodeDirectoryHash hash = hash_of(app);
  // -20 shows that the sign of the length matters, not only its magnitude.
  for (intptr_t length : {intptr_t{0}, intptr_t{19}, intptr_t{21}, intptr_t{-20}}) {
    EXPECT_EQ(pellora_validate_graph_authority_bundle(app.c_str(), app.c_str(), hash.data(), length), EINVAL);
    EXPECT_EQ(pellora_validate_graph_authority_bundle(nullptr, nullptr, nullptr, length), EINVAL);
  }
  EXPECT_EQ(pellora_validate_graph_authority_bundle(nullptr, app.c_str(), hash.data(), 20), EINVAL);
  EXPECT_EQ(pellora_validate_graph_authority_bundle(app.c_str(), app.c_str(), nullptr, 20), EINVAL);
  // "\xff\xfe" is not valid UTF-8, so the call returns EACCES before validation reaches the file.
  EXPECT_EQ(pellora_validate_graph_authority_bundle("\xff\xfe", app.c_str(), hash.data(), 20), EACCES);
}

TEST_F(AuthorityTest, BundleFlagsRefuseLinksLeavingTheBundleAndBadNestedCode) {
  // Builds a minimal bundle with the signed program as its main executable; the first call,
  // returning 0, is the baseline.
  const fs::path bundle = dir_ / "Worker.xpc";
  fs::create_directories(bundle / "Contents" / "MacOS");
  const fs::path main_program = bundle / "Contents" / "MacOS" / "Worker";
  fs::rename(copy_of_self("Worker", kApp, kTeam), main_program);
  const cs::CodeDirectoryHash hash = hash_of(main_program);
  EXPECT_EQ(pellora_validate_graph_authority_bundle(bundle.c_str(), main_program.c_str(), hash.data(), 20), 0);

  // A symbolic link that points outside the bundle must make the strict flags refuse it. The link
  // is removed afterwards so that the next check sees only the helper.
  fs::create_symlink("/etc/passwd", bundle / "Contents" / "escape");
  EXPECT_EQ(pellora_validate_graph_authority_bundle(bundle.c_str(), main_program.c_str(), hash.data(), 20), EACCES);
  fs::remove(bundle / "Contents" / "escape");

  // An unsigned copy placed beside the main program is nested code, which must also fail
  // validation.
  fs::copy_file("/proc/self/exe", bundle / "Contents" / "MacOS" / "helper");
  EXPECT_EQ(pellora_validate_graph_authority_bundle(bundle.c_str(), main_program.c_str(), hash.data(), 20), EACCES);
}

TEST(AuthorityExportsTest, BothValidateNamesAreOneFunction) {
  // Equal addresses confirm that the alias produced one function.
  EXPECT_EQ(reinterpret_cast<void*>(&pellora_validate_graph_authority_bundle),
            reinterpret_cast<void*>(&pellora_validate_apple_speech_authority_bundle));
}

}  // namespace
}  // namespace pellora::signing_authority
