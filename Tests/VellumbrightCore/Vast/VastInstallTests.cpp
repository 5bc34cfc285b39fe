// Installing the render bridge on a rented server: packing, the credential, the upload and the
// one launch of setup; and the bootstrap script itself, run as the server would run it.
#include <gtest/gtest.h>

#include "Platform/Text.hpp"
#include "RentedServer.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "VellumbrightCore/Vast/VastScripts.hpp"

namespace vb::test {
namespace {

// The server's own words, line end kept, as the program runner passes them on.
constexpr const char* kAlreadyStarted =
    "Setup was already started. Inspect its logs; setup is never automatically replayed.\n";
constexpr const char* kTooLarge = "The bridge source archive exceeds 100 MB. Select the code folder, without model files.";

bool isCredential(const std::string& text) {
  return platform::Regex("^[a-f0-9]{48}$").matchesWhole(text);
}

class BridgeInstallTest : public RentedServerTest {
 protected:
  void SetUp() override {
    RentedServerTest::SetUp();
    if (IsSkipped()) return;
    makeBridgeSource(source.path());
    listInstances({instanceItem(7, "running")});
    keyListed(7);
  }

  std::vector<std::string> archivesLeft() const {
    std::vector<std::string> names;
    if (!std::filesystem::exists(manager->root())) return names;
    for (const auto& entry : std::filesystem::directory_iterator(manager->root()))
      if (entry.path().string().ends_with(".tar.gz")) names.push_back(entry.path().filename().string());
    return names;
  }

  int startCommands() const {
    int count = 0;
    for (const RentedServer::SSHRun& run : server.recordedSSH())
      if (run.command.find("nohup bash") != std::string::npos) ++count;
    return count;
  }

  TempDir source;
};

TEST_F(BridgeInstallTest, UnpacksWritesAndStartsSetupOnceThenTheServerRefusesAgain) {
  manager->install(instance(7), source.path());

  const std::filesystem::path bridge = server.at("/workspace/vellumbright-api");
  EXPECT_EQ(filesUnder(bridge),
            (std::vector<std::string>{"README.md", "app.py", "bootstrap.sh", "install.sh", "requirements.txt",
                                      "run-debug.sh", "setup.log", "started", "supervisor", "supervisor/tesselgate.conf",
                                      "templates", "templates/portrait.json", "tools", "tools/check.py"}));
  const std::optional<std::string> credential = NativeSecrets::read("vast-bridge-7");
  ASSERT_TRUE(credential);
  EXPECT_TRUE(isCredential(*credential)) << *credential;
  const std::string script = readFile(bridge / "bootstrap.sh");
  EXPECT_EQ(modeOf(bridge / "bootstrap.sh"), 0700u);
  EXPECT_NE(script.find("BRIDGE_KEY='" + *credential + "'"), std::string::npos);
  EXPECT_EQ(script.find("INCDLYXFNOZH_HHQLBK_EKJVRP_WNYHMF"), std::string::npos);
  EXPECT_EQ(script, replaceEvery(std::string(VastScripts::bootstrap()), "INCDLYXFNOZH_HHQLBK_EKJVRP_WNYHMF", *credential));
  EXPECT_EQ(server.programs(),
            (std::vector<std::string>{"nohup bash " + server.at("/workspace/vellumbright-api/bootstrap.sh").string()}));
  EXPECT_TRUE(archivesLeft().empty());

  // All three server runs went to the address the probe found, each with the manager's arguments.
  std::vector<std::string> commands;
  for (const NativeProcess::Call& call : server.recordedCalls()) {
    if (call.program != "/usr/bin/ssh" || call.arguments.back() == "true") continue;
    std::vector<std::string> arguments = call.arguments;
    commands.push_back(arguments.back());
    arguments.pop_back();
    EXPECT_EQ(arguments, manager->sshArgs({"127.0.0.1", 22022}, 7));
  }
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[1], "umask 077; cat > /workspace/vellumbright-api/bootstrap.sh");

  EXPECT_EQ(failureMessage([&] { manager->install(instance(7), source.path()); }), kAlreadyStarted);
  EXPECT_EQ(startCommands(), 1);
  EXPECT_EQ(server.programs().size(), 1u);
  EXPECT_EQ(NativeSecrets::read("vast-bridge-7"), credential);
  EXPECT_TRUE(archivesLeft().empty());
  // The refusal cleared the setup flag: the next operation is not turned away.
  EXPECT_EQ(failureMessage([&] { manager->install(instance(7), source.path()); }), kAlreadyStarted);
}

TEST_F(BridgeInstallTest, TheTarRunPacksTheEightEntriesWithoutCompiledFiles) {
  manager->install(instance(7), source.path());
  std::vector<NativeProcess::Call> packs;
  for (const NativeProcess::Call& call : server.recordedCalls())
    if (call.program == "/usr/bin/tar") packs.push_back(call);
  ASSERT_EQ(packs.size(), 1u);
  const std::vector<std::string>& arguments = packs[0].arguments;
  ASSERT_EQ(arguments.size(), 14u);
  EXPECT_EQ(arguments[0], "-czf");
  EXPECT_EQ(std::filesystem::path(arguments[1]).parent_path(), manager->root());
  EXPECT_EQ(std::vector<std::string>(arguments.begin() + 2, arguments.end()),
            (std::vector<std::string>{"--exclude=__pycache__", "--exclude=*.pyc", "-C", source.path().string(),
                                      "app.py", "install.sh", "run-debug.sh", "requirements.txt", "README.md",
                                      "templates", "tools", "supervisor"}));
  EXPECT_EQ(packs[0].timeout, 90);
}

TEST_F(BridgeInstallTest, RefusalsComeBeforeAnythingIsSentOrRun) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string failure;
    bool inventoryRead;  // the refusal comes after the inventory read
    std::int64_t id = 7;
  };
  const std::vector<Case> cases = {
      {"another setup holds the flag", [&] { VastTestAccess::setupBusy(*manager) = true; },
       "Another Vast operation is running.", false},
      {"another account operation holds the flag", [&] { VastTestAccess::busy(*manager) = true; },
       "Another Vast operation is running.", false},
      {"the instance was deleted", [&] { VastTestAccess::forgotten(*manager).insert(9); }, "Instance 9 was deleted.",
       false, 9},
      {"the instance is still loading", [&] { listInstances({instanceItem(7, "loading")}); },
       "Wait for the instance to be running, then refresh.", true},
      {"the instance is gone from the account", [&] { listInstances({instanceItem(8, "running")}); },
       "Wait for the instance to be running, then refresh.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VastTestAccess::setupBusy(*manager) = false;
    VastTestAccess::busy(*manager) = false;
    VastTestAccess::forgotten(*manager).clear();
    listInstances({instanceItem(7, "running")});
    c.arrange();
    const bool wasBusy = VastTestAccess::setupBusy(*manager);
    const std::size_t requests = fake->log().size();
    const std::size_t programs = server.recordedCalls().size();
    EXPECT_EQ(failureMessage([&] { manager->install(instance(c.id), source.path()); }), c.failure);
    EXPECT_EQ(fake->log().size() - requests, c.inventoryRead ? 1u : 0u);
    EXPECT_EQ(server.recordedCalls().size(), programs);
    EXPECT_EQ(VastTestAccess::setupBusy(*manager), wasBusy);
    EXPECT_FALSE(NativeSecrets::read(NativeVast::bridgeAccount(c.id)));
  }
}

TEST_F(BridgeInstallTest, ASavedCredentialOfAnotherFormStopsBeforeTheUpload) {
  for (const std::string& saved : {std::string(48, 'A'), std::string(47, 'a'), std::string(48, 'g')}) {
    SCOPED_TRACE(saved);
    NativeSecrets::save(saved, "vast-bridge-7");
    EXPECT_EQ(failureMessage([&] { manager->install(instance(7), source.path()); }), "Invalid saved bridge credential.");
    EXPECT_FALSE(std::filesystem::exists(server.at("/workspace/vellumbright-api")));
    EXPECT_TRUE(archivesLeft().empty());
    EXPECT_EQ(NativeSecrets::read("vast-bridge-7"), saved);
    EXPECT_FALSE(VastTestAccess::setupBusy(*manager));
  }
}

TEST_F(BridgeInstallTest, ARandomSourceThatFailsMakesNoCredential) {
  struct Case {
    std::string name;
    NativeVast::RandomBytes randomBytes;
  };
  const std::vector<Case> cases = {
      {"the source fails", [](std::size_t) -> std::string { throw std::runtime_error("getrandom failed"); }},
      {"the source gives too few bytes", [](std::size_t count) { return std::string(count - 1, '\x5a'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeVast::Environment broken = environment();
    broken.randomBytes = c.randomBytes;
    manager = std::make_unique<NativeVast>(folder.path() / "Vellumbright" / "Vast", NativeVast::Credential{},
                                           NativeVast::Request{}, broken);
    EXPECT_EQ(failureMessage([&] { manager->install(instance(7), source.path()); }),
              "Could not generate a bridge credential.");
    EXPECT_FALSE(NativeSecrets::read("vast-bridge-7"));
    EXPECT_FALSE(std::filesystem::exists(server.at("/workspace/vellumbright-api")));
    EXPECT_TRUE(archivesLeft().empty());
    EXPECT_FALSE(VastTestAccess::setupBusy(*manager));
  }
}

TEST_F(BridgeInstallTest, ArchiveSizesUpTo100MiBMinusOneByteAreUploaded) {
  struct Case {
    std::string name;
    std::optional<std::uintmax_t> size;  // none: the size can't be read
    bool uploaded;
  };
  const std::vector<Case> cases = {
      {"100 MiB", 104'857'600, false},
      {"a size that can't be read", std::nullopt, false},
      {"one byte less", 104'857'599, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sizeOf = [&](const std::filesystem::path& file) {
      EXPECT_TRUE(std::filesystem::exists(file));
      return c.size;
    };
    EXPECT_EQ(failureMessage([&] { manager->install(instance(7), source.path()); }),
              c.uploaded ? "(no failure)" : kTooLarge);
    EXPECT_EQ(std::filesystem::exists(server.at("/workspace/vellumbright-api/started")), c.uploaded);
    EXPECT_TRUE(archivesLeft().empty());
    EXPECT_FALSE(VastTestAccess::setupBusy(*manager));
  }
}

// The bootstrap script, filled in and run in the foreground as the server would run it.
class BootstrapScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::filesystem::path bridge = server.at("/workspace/vellumbright-api");
    makeBridgeSource(bridge);
    writeFile(server.at("/workspace/ComfyUI/main.py"), "# ComfyUI\n");
    writeFile(server.at("/workspace/.env"), "OPEN_BUTTON_TOKEN=abc\nCOMFYUI_ARGS=\"--listen 127.0.0.1\"\n");
    for (const char* model : kModels) writeFile(server.at("/workspace/ComfyUI/models/diffusion_models") / model, "weights");
    writeFile(server.at("/workspace/ComfyUI/models/vae/minimax/minimax_h3_video_vae_int8_convrot.safetensors"), "vae");
  }

  // Runs setup to its end; true when bash ended with success.
  bool runSetup() {
    const std::string script =
        replaceEvery(std::string(VastScripts::bootstrap()), "INCDLYXFNOZH_HHQLBK_EKJVRP_WNYHMF", credential);
    writeExecutable(server.at("/workspace/vellumbright-api/bootstrap.sh"), server.rewrite(script));
    try {
      server.run("bash /workspace/vellumbright-api/bootstrap.sh > /workspace/vellumbright-api/setup.log 2>&1 < /dev/null");
      return true;
    } catch (const NativeFailure&) {
      return false;
    }
  }
  std::string setupLog() const { return readFile(server.at("/workspace/vellumbright-api/setup.log")); }
  bool marker(const char* name) const {
    return std::filesystem::exists(server.at("/workspace/vellumbright-api") / name);
  }

  static constexpr const char* kModels[] = {
      "minimax_h3_fl2va_pruned_int8_convrot.safetensors",
      "minimax_h3_ref2va_pruned_int8_convrot.safetensors",
      "qwen3vl_32b_minimax_h3_nvfp4_awq.safetensors",
      "minimax_h3_audio_vae_fp32.safetensors",
      "minimax_h3_fl2v_turbo_8step_v1.0_comfyui_bf16.safetensors",
      "minimax_h3_ref2v_turbo_4step_v0.1_comfyui_bf16.safetensors",
  };
  RentedServer server;
  const std::string credential = std::string(24, 'a') + std::string(24, '7');
};

TEST_F(BootstrapScriptTest, WithEveryModelSetupEndsReadyWithTheTunnelConfigured) {
  EXPECT_TRUE(runSetup()) << setupLog();
  EXPECT_TRUE(marker("ready"));
  EXPECT_FALSE(marker("failed"));
  const std::string log = setupLog();
  EXPECT_TRUE(platform::Text::trimmed(log).ends_with(
      "Setup complete: ComfyUI and workflow API are healthy; HTTPS tunnel started."))
      << log;
  EXPECT_NE(log.find("MiniMax models ready. Video VAE: minimax/minimax_h3_video_vae_int8_convrot.safetensors"),
            std::string::npos);
  EXPECT_EQ(log.find(credential), std::string::npos);

  // The environment file keeps its other lines and gains the arguments and the bridge key.
  EXPECT_EQ(readFile(server.at("/workspace/.env")),
            "OPEN_BUTTON_TOKEN=abc\nCOMFYUI_ARGS=\"--listen 127.0.0.1 --enable-manager\"\nTESSELGATE_API_KEY=\"" +
                credential + "\"\n");
  EXPECT_EQ(modeOf(server.at("/workspace/.env")), 0600u);

  // The workflow names the video VAE the template has; nothing else in it changes.
  const nlohmann::json workflow = nlohmann::json::parse(readFile(server.at("/workspace/vellumbright-api/templates/portrait.json")));
  EXPECT_EQ(workflow["1"]["inputs"]["vae_name"], "minimax/minimax_h3_video_vae_int8_convrot.safetensors");
  EXPECT_EQ(workflow["2"]["inputs"]["text"], "a quiet room");

  const std::string tunnel = readFile(server.at("/etc/supervisor/conf.d/vellumbright-tunnel.conf"));
  EXPECT_NE(tunnel.find("[program:vellumbright-tunnel]"), std::string::npos);
  EXPECT_NE(tunnel.find("stdout_logfile=" + server.at("/var/log/vellumbright-tunnel.log").string()), std::string::npos);
  const std::vector<std::string> programs = server.programs();
  for (const char* expected :
       {"git checkout master", "git pull --ff-only", "pip install -r requirements.txt",
        "pip install -U --pre comfyui-manager", "supervisorctl restart comfyui", "supervisorctl reread",
        "supervisorctl update"})
    EXPECT_NE(std::find(programs.begin(), programs.end(), expected), programs.end()) << expected;
  EXPECT_EQ(std::find(programs.begin(), programs.end(), "curl"), programs.end());
}

TEST_F(BootstrapScriptTest, AMissingModelLeavesTheFailedMarkerAndNamesIt) {
  std::filesystem::remove(server.at("/workspace/ComfyUI/models/diffusion_models") / kModels[2]);
  // An empty file is no model either.
  writeFile(server.at("/workspace/ComfyUI/models/diffusion_models") / kModels[3], "");
  EXPECT_FALSE(runSetup());
  EXPECT_TRUE(marker("failed"));
  EXPECT_FALSE(marker("ready"));
  const std::string log = setupLog();
  EXPECT_NE(log.find(std::string("Template is missing MiniMax models: ") + kModels[2] + ", " + kModels[3] +
                     ". Install a video VAE under "),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("bridge installed"), std::string::npos);
}

TEST_F(BootstrapScriptTest, ATunnelClientThatFailsItsChecksumIsNeitherKeptNorRun) {
  std::filesystem::remove(server.bin() / "cloudflared");
  EXPECT_FALSE(runSetup());
  EXPECT_TRUE(marker("failed"));
  EXPECT_FALSE(marker("ready"));
  EXPECT_FALSE(std::filesystem::exists(server.at("/usr/local/bin/cloudflared")));
  EXPECT_TRUE(std::filesystem::is_empty(server.at("/usr/local/bin")));
  EXPECT_NE(setupLog().find("does not match its pinned SHA-256"), std::string::npos) << setupLog();
  EXPECT_FALSE(std::filesystem::exists(server.at("/etc/supervisor/conf.d/vellumbright-tunnel.conf")));
}

}  // namespace
}  // namespace vb::test
