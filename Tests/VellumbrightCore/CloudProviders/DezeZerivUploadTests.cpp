#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <vips/vips8>

#include "Platform/Http.hpp"
#include "Platform/Image.hpp"
#include "TestSupport/FailureMessage.hpp"
#include "TestSupport/TempDir.hpp"
#include "TestSupport/TestCertificates.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZeriv.hpp"

namespace vb {
namespace {

using nlohmann::json;
using vips::VImage;

void startVips() {
  if (VIPS_INIT("vellumbright-tests") != 0) throw std::runtime_error("libvips did not start");
}

VImage solid(int width, int height, std::vector<double> colour) {
  startVips();
  return (VImage::black(width, height, VImage::option()->set("bands", static_cast<int>(colour.size()))) + colour)
      .cast(VIPS_FORMAT_UCHAR);
}

std::string encoded(const VImage& image, const char* suffix) {
  void* buffer = nullptr;
  size_t size = 0;
  image.write_to_buffer(suffix, &buffer, &size);
  std::string bytes(static_cast<const char*>(buffer), size);
  g_free(buffer);
  return bytes;
}

VImage decoded(const std::string& bytes) { return VImage::new_from_buffer(bytes.data(), bytes.size(), ""); }

std::string bigEndian(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

std::uint32_t crc32(const std::string& data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : data) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

std::string chunk(const std::string& type, const std::string& data) {
  return bigEndian(static_cast<std::uint32_t>(data.size())) + type + data + bigEndian(crc32(type + data));
}

// The PNG grown to exactly `total` bytes by a text chunk in front of its end chunk.
std::string paddedPNG(const std::string& png, std::size_t total) {
  const std::size_t data = total - png.size() - 12;
  std::string text = std::string("Comment") + '\0';
  text.append(data - text.size(), 'a');
  return png.substr(0, png.size() - 12) + chunk("tEXt", text) + png.substr(png.size() - 12);
}

// A PNG header declaring width x height, with one empty compressed block and no pixels to speak of.
std::string declaredPNG(std::uint32_t width, std::uint32_t height) {
  const std::string header = bigEndian(width) + bigEndian(height) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) +
         chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) + chunk("IEND", "");
}

TEST(DezeZerivUploadable, SendsWhatTheServiceTakesAndConvertsTheRest) {
  const std::string jpeg = encoded(solid(800, 600, {200, 100, 50}), ".jpg");
  const NativeDezeZerivPicture same = NativeDezeZeriv::uploadable(jpeg);
  EXPECT_EQ(same.type, "image/jpeg");
  EXPECT_TRUE(same.data == jpeg) << "byte for byte";

  const std::string png = encoded(solid(6000, 6000, {90}), ".png");
  ASSERT_LT(png.size(), 9'000'000u);
  const std::string exact = paddedPNG(png, 9'500'000);
  ASSERT_EQ(exact.size(), 9'500'000u);
  const NativeDezeZerivPicture limit = NativeDezeZeriv::uploadable(exact);
  EXPECT_EQ(limit.type, "image/png");
  EXPECT_TRUE(limit.data == exact);

  const NativeDezeZerivPicture over = NativeDezeZeriv::uploadable(paddedPNG(png, 9'500'001));
  EXPECT_EQ(over.type, "image/jpeg");
  EXPECT_EQ(platform::Image::format(over.data), "jpeg");
  EXPECT_EQ(decoded(over.data).width(), 3072);

  const std::string webp = encoded(solid(8000, 6000, {10, 200, 10}), ".webp[lossless,effort=0]");
  const NativeDezeZerivPicture shrunk = NativeDezeZeriv::uploadable(webp);
  EXPECT_EQ(shrunk.type, "image/jpeg");
  const VImage shrunkImage = decoded(shrunk.data);
  EXPECT_EQ(shrunkImage.width(), 3072);
  EXPECT_EQ(shrunkImage.height(), 2304);
}

TEST(DezeZerivUploadable, TurnsARotatedPhotoUpright) {
  // Left half red, right half blue, stored sideways: orientation 6 turns it a quarter clockwise.
  VImage sideways = solid(40, 20, {255, 0, 0}).insert(solid(20, 20, {0, 0, 255}), 20, 0);
  sideways = sideways.copy();
  sideways.set("orientation", 6);
  const std::string tiff = encoded(sideways, ".tif");
  ASSERT_EQ(decoded(tiff).get_int("orientation"), 6);

  const NativeDezeZerivPicture upright = NativeDezeZeriv::uploadable(tiff);
  EXPECT_EQ(upright.type, "image/jpeg");
  const VImage image = decoded(upright.data);
  ASSERT_EQ(image.width(), 20);
  ASSERT_EQ(image.height(), 40);
  const std::vector<double> top = image.getpoint(10, 5);
  const std::vector<double> bottom = image.getpoint(10, 35);
  EXPECT_GT(top[0], 200) << "red on top";
  EXPECT_LT(top[2], 60);
  EXPECT_GT(bottom[2], 200) << "blue below";
}

TEST(DezeZerivUploadable, RefusesWhatItCannotRead) {
  const std::string declared = declaredPNG(20000, 20000);
  const auto header = platform::Image::header(declared);
  ASSERT_TRUE(header) << "the header opens";
  EXPECT_EQ(header->pixels(), 400'000'000);
  for (const std::string& bytes : {std::string("just some words"), std::string(), declared}) {
    SCOPED_TRACE(bytes.size());
    EXPECT_EQ(test::failureMessage([&] { NativeDezeZeriv::uploadable(bytes); }),
              "The picture could not be read for DezeZeriv.");
  }
}

// DezeZeriv on loopback TLS: its tool endpoint and the upload link it hands out.
class DezeZerivUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    certificates_ = test::makeTestCertificates(folder_.path());
    server_ = std::make_unique<httplib::SSLServer>(certificates_.certificate.c_str(), certificates_.key.c_str());
    ASSERT_TRUE(server_->is_valid());
    server_->set_keep_alive_max_count(1);
    server_->Post("/mcp", [this](const httplib::Request& request, httplib::Response& response) {
      const json call = json::parse(request.body);
      std::lock_guard lock(mutex_);
      tools_.push_back(call["params"]);
      authorizations_.push_back(request.get_header_value("Authorization"));
      const json& answer = call["params"]["name"] == "start_reference_upload" ? started_ : stored_;
      response.set_content(
          json({{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"content", {{{"type", "text"}, {"text", answer.dump()}}}}}}})
              .dump(),
          "application/json");
    });
    server_->Post("/upload", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      std::set<std::string> names;
      for (const auto& [name, value] : request.headers) {
        // cpp-httplib adds the peer's and its own address as headers of its own.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
        names.insert(name);
      }
      transfers_.push_back({names, request.get_header_value("Content-Type"), request.body});
      response.status = uploadStatus_;
      response.set_content(uploadBody_, uploadType_);
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
    platform::Http::setExtraTrustedCAFile(certificates_.authority);
    NativeDezeZeriv::api.set(root());
  }
  void TearDown() override {
    NativeDezeZeriv::api.set(std::nullopt);
    platform::Http::setExtraTrustedCAFile(std::nullopt);
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string root() const { return "https://127.0.0.1:" + std::to_string(port_); }

  struct Transfer {
    std::set<std::string> headers;
    std::string type;
    std::string body;
  };

  test::TempDir folder_;
  test::TestCertificates certificates_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  json started_, stored_;
  int uploadStatus_ = 200;
  std::string uploadBody_ = R"({"ok":true})";
  std::string uploadType_ = "application/json";
  std::vector<json> tools_;
  std::vector<std::string> authorizations_;
  std::vector<Transfer> transfers_;
  const platform::HttpSend fetch_ = [](const platform::HttpRequest& request) { return platform::Http::send(request); };
};

TEST_F(DezeZerivUpload, SendsThePictureAloneAndReturnsItsAddress) {
  startVips();
  auto noise = [] { return VImage::gaussnoise(900, 900).cast(VIPS_FORMAT_UCHAR); };
  const std::string picture = encoded(noise().bandjoin({noise(), noise()}), ".png");
  ASSERT_GT(picture.size(), 1'100'000u) << "large enough for a client to ask for a 100 Continue";
  started_ = {{"upload_id", "u1"}, {"upload_url", root() + "/upload?sig=abc"}};
  stored_ = {{"image_url", "https://cdn.elsewhere.example/refs/u1.png"}};

  EXPECT_EQ(NativeDezeZeriv::upload(picture, "tok-9", fetch_), "https://cdn.elsewhere.example/refs/u1.png");
  ASSERT_EQ(transfers_.size(), 1u);
  EXPECT_EQ(transfers_[0].headers, (std::set<std::string>{"Content-Length", "Content-Type", "Host"}));
  EXPECT_EQ(transfers_[0].type, "image/png");
  EXPECT_TRUE(transfers_[0].body == picture);
  ASSERT_EQ(tools_.size(), 2u);
  EXPECT_EQ(tools_[0], json({{"name", "start_reference_upload"}, {"arguments", json::object()}}));
  EXPECT_EQ(tools_[1], json({{"name", "get_reference_upload"}, {"arguments", {{"upload_id", "u1"}}}}));
  EXPECT_EQ(authorizations_, (std::vector<std::string>{"Bearer tok-9", "Bearer tok-9"}));
}

TEST_F(DezeZerivUpload, RefusesLinksAndAnswersItCannotUse) {
  const std::string picture = encoded(solid(64, 48, {1, 2, 3}), ".jpg");
  struct Case {
    const char* name;
    json started;
    int status;
    std::string body;
    std::string type;
    json stored;
    std::string failure;
    std::size_t transfers;
  };
  const std::string link = root() + "/upload";
  const std::string noLink = "DezeZeriv returned no upload link.";
  const json fine = {{"image_url", "https://cdn.example/p.png"}};
  const std::vector<Case> cases = {
      {"a link on localhost", {{"upload_id", "u"}, {"upload_url", "https://localhost:" + std::to_string(port_) + "/upload"}},
       200, R"({"ok":true})", "application/json", fine, noLink, 0},
      {"a scheme written in capitals", {{"upload_id", "u"}, {"upload_url", "HTTPS://127.0.0.1:" + std::to_string(port_) + "/upload"}},
       200, R"({"ok":true})", "application/json", fine, noLink, 0},
      {"plain http", {{"upload_id", "u"}, {"upload_url", "http://127.0.0.1:" + std::to_string(port_) + "/upload"}}, 200,
       R"({"ok":true})", "application/json", fine, noLink, 0},
      {"no upload id", {{"upload_url", link}}, 200, R"({"ok":true})", "application/json", fine, noLink, 0},
      {"a notice", {{"view", "notice"}, {"notice", "Uploads are paused"}, {"upload_id", "u"}, {"upload_url", link}}, 200,
       R"({"ok":true})", "application/json", fine, "DezeZeriv: Uploads are paused", 0},
      {"a gateway error page", {{"upload_id", "u"}, {"upload_url", link}}, 502, "<html>Bad gateway</html>", "text/html", fine,
       "DezeZeriv did not accept the picture: HTTP 502.", 1},
      {"refused with a message", {{"upload_id", "u"}, {"upload_url", link}}, 200, R"({"ok":false,"message":"Too big"})",
       "application/json", fine, "DezeZeriv did not accept the picture: Too big.", 1},
      {"too large without a message", {{"upload_id", "u"}, {"upload_url", link}}, 413, "", "text/plain", fine,
       "DezeZeriv did not accept the picture: HTTP 413.", 1},
      {"ok as text", {{"upload_id", "u"}, {"upload_url", link}}, 200, R"({"ok":"true"})", "application/json", fine,
       "DezeZeriv did not accept the picture: HTTP 200.", 1},
      {"an http address of the stored picture", {{"upload_id", "u"}, {"upload_url", link}}, 200, R"({"ok":true})",
       "application/json", {{"image_url", "http://cdn.example/p.png"}},
       "DezeZeriv stored the picture but returned no link to it.", 1},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    {
      std::lock_guard lock(mutex_);
      started_ = item.started;
      stored_ = item.stored;
      uploadStatus_ = item.status;
      uploadBody_ = item.body;
      uploadType_ = item.type;
      transfers_.clear();
    }
    EXPECT_EQ(test::failureMessage([&] { NativeDezeZeriv::upload(picture, "tok", fetch_); }), item.failure);
    std::lock_guard lock(mutex_);
    EXPECT_EQ(transfers_.size(), item.transfers);
  }
}

TEST_F(DezeZerivUpload, CertificatesAreVerifiedWithoutTheTestAuthority) {
  platform::Http::setExtraTrustedCAFile(std::nullopt);
  started_ = {{"upload_id", "u1"}, {"upload_url", root() + "/upload"}};
  EXPECT_THROW(NativeDezeZeriv::upload(encoded(solid(8, 8, {1, 2, 3}), ".png"), "tok", fetch_), platform::HttpTransportError);
  EXPECT_TRUE(tools_.empty());
}

TEST_F(DezeZerivUpload, AnUnreadablePictureAsksNothing) {
  EXPECT_EQ(test::failureMessage([&] { NativeDezeZeriv::upload("not a picture", "tok", fetch_); }),
            "The picture could not be read for DezeZeriv.");
  EXPECT_TRUE(tools_.empty());
}

}  // namespace
}  // namespace vb
