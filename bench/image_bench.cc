// Decoding a chat thumbnail: a 1024 x 1024 PNG decoded and downsized to
// 128 x 128 (the loader's work for a still image), against libpng decoding
// the same file alone. A 4096 x 4096 arithmetic-coded JPEG whose
// coefficients are all +-16385 against its twin at +-1 (goal: at most three
// times its time, its pace stopping it).
//
// Then a small picture through the network loader from loopback servers,
// alone and behind hostile neighbours: behind 2 and 10 GIFs of four
// 4096 x 4096 frames (46 KB each, exactly the composed-pixel bound); behind
// two 4096 x 4096 progressive JPEGs of 499 scans, plain and with a stray
// byte after their tables (which libjpeg skips); from a fourth origin while
// three others trickle 2 KiB/s of a 1 MB body (the first of them twice), and
// asked 10 s after fifteen trickling origins. Two 4096 x 4096 progressive
// photos asked behind two JPEGs of that size whose arithmetic-coded
// refinement scans read every coefficient, behind two whose coefficients are
// all +-16385, and behind two honest photos;
// the picture behind ten such JPEGs of 896 x 896. Goal: the picture within the
// loader's stall time, and no slower behind the disguised JPEGs than behind
// the plain ones.
#include <gif_lib.h>
#include <png.h>
#include <zlib.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench/ratio_reporter.h"
#include "platform/image/codec.h"
#include "platform/image/decode_queue.h"
#include "platform/image/network_image_loader.h"
#include "tests/support/jpeg_scans.h"
#include "tools/update_server/lib/update_server.h"

namespace {

constexpr int kSide = 1024;

// A photo-like picture: smooth shading with grain, so the file is neither
// trivially small nor noise.
const std::string& PhotoPng() {
  static const std::string data = [] {
    graphics::Image image(kSide, kSide);
    std::mt19937 random(7);
    std::uniform_int_distribution<int> grain(-6, 6);
    for (int y = 0; y < kSide; ++y) {
      uint8_t* row = image.row(y);
      for (int x = 0; x < kSide; ++x) {
        auto channel = [&](int v) {
          return uint8_t(std::clamp(v + grain(random), 0, 255));
        };
        row[x * 4 + 0] = channel(x * 255 / kSide);
        row[x * 4 + 1] = channel(y * 255 / kSide);
        row[x * 4 + 2] = channel(((x + y) / 2) * 255 / kSide);
        row[x * 4 + 3] = 255;
      }
    }
    image.setHasAlpha(false);
    return image::EncodePng(image).value_or("");
  }();
  return data;
}

void BM_PngDecode(benchmark::State& state) {
  const std::string& data = PhotoPng();
  std::vector<uint8_t> pixels(size_t(kSide) * kSide * 4);
  for (auto _ : state) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    png_image_begin_read_from_memory(&image, data.data(), data.size());
    image.format = PNG_FORMAT_RGBA;
    png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr);
    benchmark::DoNotOptimize(pixels.data());
  }
}
BENCHMARK(BM_PngDecode)->Unit(benchmark::kMillisecond);

void BM_DecodeDownsize(benchmark::State& state) {
  const std::string& data = PhotoPng();
  image::DecodeOptions options;
  options.targetPixels = {128, 128};
  for (auto _ : state) {
    graphics::ImagePtr image = image::DecodeImage(data, options, nullptr);
    if (!image || image->pixelWidth() != 128)
      state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(image.get());
  }
}
BENCHMARK(BM_DecodeDownsize)->Unit(benchmark::kMillisecond);

// A 4096 x 4096 4:4:4 arithmetic-coded JPEG whose every AC coefficient is
// +-16385, fitted to 400 x 400, against its twin at +-1: the same layout
// and cost, a tenth of the binary decisions. Its pace stops it (refused);
// goal: no more than three times its twin's time.
void BM_ValuedJpegDecode(benchmark::State& state) {
  static const std::string twin = corvane::testing::ValuedJpeg(4096, 4096, 1, true);
  static const std::string hostile = corvane::testing::ValuedJpeg(4096, 4096, 16385, true);
  const std::string& data = state.range(0) == 1 ? twin : hostile;
  image::DecodeOptions options;
  options.targetPixels = {400, 400};
  for (auto _ : state) {
    std::string error;
    graphics::ImagePtr image = image::DecodeImage(data, options, &error);
    if (state.range(0) == 1 && !image)
      state.SkipWithError("the twin did not decode");
    benchmark::DoNotOptimize(image.get());
  }
}
BENCHMARK(BM_ValuedJpegDecode)->Arg(1)->Arg(16385)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Through the loader

using corvane::tools::UpdateServer;
using corvane::tools::UpdateServerFault;
using Clock = std::chrono::steady_clock;

constexpr int kLargeSide = 4096;
constexpr int kLargeFrames = 4;
constexpr int kTrickleBytesPerSecond = 2048;
constexpr size_t kTrickleBodyBytes = 1000 * 1000;
// Twenty servers are forty origins.
constexpr int kServers = 20;
constexpr int kJpegScans = 499;

int AppendToString(GifFileType* gif, const GifByteType* data, int length) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), length);
  return length;
}

// Four full-canvas frames of one colour each: a few KB apiece to send, a
// whole canvas apiece to compose.
std::string LargeGif() {
  std::string out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, AppendToString, &error);
  EGifSetGifVersion(gif, true);
  GifColorType colours[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {0, 0, 0}};
  ColorMapObject* map = GifMakeMapObject(4, colours);
  EGifPutScreenDesc(gif, kLargeSide, kLargeSide, 8, 0, map);
  EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE);
  EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0");
  const unsigned char loop[3] = {1, 0, 0};
  EGifPutExtensionBlock(gif, 3, loop);
  EGifPutExtensionTrailer(gif);
  std::vector<GifPixelType> line(kLargeSide);
  for (int frame = 0; frame < kLargeFrames; ++frame) {
    GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 10, NO_TRANSPARENT_COLOR};
    GifByteType block[4];
    EGifGCBToExtension(&gcb, block);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, block);
    EGifPutImageDesc(gif, 0, 0, kLargeSide, kLargeSide, false, nullptr);
    std::fill(line.begin(), line.end(), GifPixelType(frame));
    for (int y = 0; y < kLargeSide; ++y) EGifPutLine(gif, line.data(), kLargeSide);
  }
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return out;
}

// A GIF of 1 x 1 whose 200 frames are 4096 x 4096 each: one frame written,
// its bytes repeated.
std::string TinyScreenGif() {
  std::string out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, AppendToString, &error);
  GifColorType colours[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {0, 0, 0}};
  ColorMapObject* map = GifMakeMapObject(4, colours);
  EGifPutScreenDesc(gif, 1, 1, 8, 0, map);
  const size_t header = out.size();
  EGifPutImageDesc(gif, 0, 0, kLargeSide, kLargeSide, false, nullptr);
  std::vector<GifPixelType> line(kLargeSide, 1);
  for (int y = 0; y < kLargeSide; ++y) EGifPutLine(gif, line.data(), kLargeSide);
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  const std::string frame = out.substr(header, out.size() - header - 1);
  std::string file = out.substr(0, header);
  for (int i = 0; i < 200; ++i) file += frame;
  return file + ";";
}

std::string Chunk(const std::string& type, const std::string& data) {
  auto big = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  const std::string body = type + data;
  return big(uint32_t(data.size())) + body +
         big(uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
}

// A zlib stream of `data` then `mebibytes` MiB of zeros: each MiB flushed
// whole, so its bytes repeat, and the checksum combined.
std::string ZerosAfter(const std::string& data, size_t mebibytes) {
  z_stream z{};
  deflateInit(&z, 9);
  std::string out;
  auto feed = [&](const std::string& in, int flush) {
    std::string piece;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = uInt(in.size());
    char buffer[1 << 16];
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, flush);
      piece.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
    return piece;
  };
  const std::string zeros(1 << 20, '\0');
  out += feed(data, Z_FULL_FLUSH);
  const std::string block = feed(zeros, Z_FULL_FLUSH);
  std::string tail = feed("", Z_FINISH);
  deflateEnd(&z);
  for (size_t i = 0; i < mebibytes; ++i) out += block;
  uLong adler = adler32(1, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size()));
  const uLong zerosAdler = adler32(1, reinterpret_cast<const Bytef*>(zeros.data()), uInt(zeros.size()));
  for (size_t i = 0; i < mebibytes; ++i) adler = adler32_combine(adler, zerosAdler, z_off_t(zeros.size()));
  for (int i = 0; i < 4; ++i) tail[tail.size() - 4 + i] = char(adler >> (24 - 8 * i));
  return out + tail;
}

// A grey PNG of 1 x 1: its image data going on for 6 GiB past the row (1), or
// behind 800 compressed texts of 8 MB of zeros each (2).
std::string TinyPng(int form) {
  const std::string header = Chunk("IHDR", std::string("\0\0\0\1\0\0\0\1\x08\0\0\0\0", 13));
  std::string png = "\x89PNG\r\n\x1a\n" + header;
  if (form == 2) {
    const std::string zeros(8000000, '\0');
    uLongf size = compressBound(uLong(zeros.size()));
    std::string packed(size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(zeros.data()),
              uLong(zeros.size()), 9);
    packed.resize(size);
    const std::string text = Chunk("zTXt", std::string("Comment\0\0", 9) + packed);
    for (int i = 0; i < 800; ++i) png += text;
  }
  return png + Chunk("IDAT", ZerosAfter(std::string("\0\x80", 2), form == 1 ? 6144 : 0)) + Chunk("IEND", "");
}

// A photo of 3000 x 2000, baseline: large, and honestly cheap among large ones.
std::string Photo() {
  graphics::Image image(3000, 2000);
  std::mt19937 random(5);
  for (int y = 0; y < image.pixelHeight(); ++y) {
    uint8_t* row = image.row(y);
    for (int x = 0; x < image.pixelWidth(); ++x) {
      row[x * 4 + 0] = uint8_t(x / 12 + random() % 24);
      row[x * 4 + 1] = uint8_t(y / 8 + random() % 24);
      row[x * 4 + 2] = uint8_t((x + y) / 20);
      row[x * 4 + 3] = 255;
    }
  }
  image.setHasAlpha(false);
  return image::EncodeJpeg(image, 0.9).value_or("");
}

// Twenty loopback servers over one folder: each is two origins, by address
// and by name.
class Servers {
 public:
  static Servers& Get() {
    static Servers servers;
    return servers;
  }

  std::string url(int server, const std::string& path) const { return servers_[server]->baseUrl() + path; }
  // The same server under its name: another origin.
  std::string namedUrl(int server, const std::string& path) const {
    return "http://localhost:" + std::to_string(servers_[server]->port()) + path;
  }
  UpdateServer& server(int i) { return *servers_[i]; }
  bool ok() const { return ok_; }

 private:
  Servers() {
    root_ = std::filesystem::temp_directory_path() / ("image_bench." + std::to_string(getpid()));
    std::filesystem::create_directories(root_);
    graphics::Image dot(4, 4);
    dot.setHasAlpha(false);
    write("small.png", image::EncodePng(dot).value_or(""));
    const std::string gif = LargeGif();
    for (int i = 0; i < 10; ++i) write("large" + std::to_string(i) + ".gif", gif);
    std::mt19937 random(3);
    std::string body(kTrickleBodyBytes, '\0');
    for (char& c : body) c = char(random());
    for (int i = 0; i < 2; ++i) write("trickle" + std::to_string(i) + ".png", body);
    const std::string jpeg = corvane::testing::ScannedJpeg(kLargeSide, kLargeSide, kJpegScans);
    write("scans.jpg", jpeg);
    write("disguised.jpg", corvane::testing::AfterSegment(jpeg, 0xDB, std::string(1, '\0')));
    for (int i = 0; i < 10; ++i) write("scans" + std::to_string(i) + ".jpg", jpeg);
    write("photo.jpg", Photo());
    const std::string refined = corvane::testing::RefinedJpeg(kLargeSide, kLargeSide, true);
    const std::string progressive = corvane::testing::CodedJpeg(kLargeSide, kLargeSide, true, false);
    for (int i = 0; i < 2; ++i) {
      write("refined" + std::to_string(i) + ".jpg", refined);
      write("progressive" + std::to_string(i) + ".jpg", progressive);
      write("asked" + std::to_string(i) + ".jpg", progressive);
    }
    const std::string valued = corvane::testing::ValuedJpeg(kLargeSide, kLargeSide, 16385, true);
    for (int i = 0; i < 2; ++i) write("valued" + std::to_string(i) + ".jpg", valued);
    const std::string refinedSmall = corvane::testing::RefinedJpeg(896, 896, true);
    for (int i = 0; i < 10; ++i) write("refined896_" + std::to_string(i) + ".jpg", refinedSmall);
    write("hostile0.gif", TinyScreenGif());
    write("hostile1.png", TinyPng(1));
    write("hostile2.png", TinyPng(2));
    for (auto& s : servers_) {
      corvane::tools::UpdateServerOptions options;
      options.root = root_.string();
      options.durationMs = corvane::tools::kMaxUpdateServerDurationMs;
      s = std::make_unique<UpdateServer>(options);
      std::string error;
      ok_ = s->start(&error) && ok_;
      UpdateServerFault trickle;
      trickle.kind = UpdateServerFault::Kind::kRate;
      trickle.bytesPerSecond = kTrickleBytesPerSecond;
      s->setFault("/trickle0.png", trickle);
      s->setFault("/trickle1.png", trickle);
    }
  }
  ~Servers() {
    for (auto& s : servers_) s->stop();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  void write(const std::string& name, const std::string& data) {
    std::ofstream(root_ / name, std::ios::binary) << data;
  }

  std::filesystem::path root_;
  std::unique_ptr<UpdateServer> servers_[kServers];
  bool ok_ = true;
};

using Pending = std::shared_ptr<std::promise<bool>>;

Pending Load(image::NetworkImageLoader& loader, const std::string& url, graphics::Size size,
             image::CancelImageLoad* cancel = nullptr) {
  auto done = std::make_shared<std::promise<bool>>();
  image::CancelImageLoad c =
      loader.load(url, image::ImageCachePolicy::kReloadIgnoringLocalCacheData, size, 1, false,
                  image::ResizeMode::kCover,
                  [done](const std::optional<image::ImageLoadError>& error, graphics::ImagePtr picture) {
                    done->set_value(!error && picture);
                  });
  if (cancel) *cancel = std::move(c);
  return done;
}

// Seconds from the small picture's start to its arrival, as the iteration's
// manual time; `before` starts what it waits behind.
template <typename Before>
void TimeSmallPicture(benchmark::State& state, int origin, Before before) {
  Servers& servers = Servers::Get();
  if (!servers.ok()) {
    state.SkipWithError("the servers did not start");
    return;
  }
  for (auto _ : state) {
    auto loader = std::make_unique<image::NetworkImageLoader>();
    std::vector<Pending> behind;
    std::vector<image::CancelImageLoad> cancels;
    before(*loader, &behind, &cancels);
    const auto start = Clock::now();
    auto future = Load(*loader, servers.url(origin, "/small.png"), {40, 40})->get_future();
    if (future.wait_for(std::chrono::minutes(5)) != std::future_status::ready || !future.get()) {
      state.SkipWithError("the small picture did not arrive");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    // What it waited behind ends before the next iteration, so no decode
    // runs into another's time.
    for (auto& cancel : cancels) cancel();
    for (auto& pending : behind) pending->get_future().wait_for(std::chrono::minutes(10));
  }
}

void BM_SmallPicture(benchmark::State& state) {
  TimeSmallPicture(state, 3, [](auto&, auto*, auto*) {});
}
BENCHMARK(BM_SmallPicture)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// Avatars from two origins, the picture from a third.
// The picture from the third server, behind `count` images from the first
// two in turn, each asked once the last one reached its server.
void TimeSmallPictureBehind(benchmark::State& state, int count, const std::function<std::string(int)>& path) {
  Servers& servers = Servers::Get();
  TimeSmallPicture(state, 2, [&](image::NetworkImageLoader& loader, std::vector<Pending>* behind, auto*) {
    for (int i = 0; i < count; ++i) {
      UpdateServer& server = servers.server(i % 2);
      const int before = server.requestCount(path(i));
      behind->push_back(Load(loader, servers.url(i % 2, path(i)), {40, 40}));
      server.waitForRequest(path(i), std::chrono::seconds(10), before + 1);
    }
    // Their bodies are small: give them the moment to arrive and queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
}

void BM_SmallPictureBehindGifs(benchmark::State& state) {
  TimeSmallPictureBehind(state, int(state.range(0)),
                         [](int i) { return "/large" + std::to_string(i) + ".gif"; });
}
BENCHMARK(BM_SmallPictureBehindGifs)
    ->Arg(2)
    ->Arg(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3);

// Two JPEGs of many scans from two origins, plain (0) or each with a stray
// byte after its tables (1); the picture from a third.
void BM_SmallPictureBehindJpegs(benchmark::State& state) {
  const std::string path = state.range(0) ? "/disguised.jpg" : "/scans.jpg";
  TimeSmallPictureBehind(state, 2, [&](int) { return path; });
}
BENCHMARK(BM_SmallPictureBehindJpegs)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3);

// Ten JPEGs of 896 x 896 whose arithmetic-coded refinement scans read every
// coefficient (330 KB each, as many pixels as a small picture has) from two
// origins; the picture from a third.
void BM_SmallPictureBehindRefinedJpegs(benchmark::State& state) {
  TimeSmallPictureBehind(state, 10, [](int i) { return "/refined896_" + std::to_string(i) + ".jpg"; });
}
BENCHMARK(BM_SmallPictureBehindRefinedJpegs)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3);

// Two copies each of a 1 x 1 GIF of 200 frames of 4096 x 4096 (0), a 1 x 1
// PNG inflating 6 GiB past its row (1), a 1 x 1 PNG behind 800 compressed
// texts (2): what a header hides costs the small lane nothing.
// The picture is asked once both are in the decode queue (or, decoded at
// once, have left it), so it never wins by downloading sooner.
void BM_SmallPictureBehindHostile(benchmark::State& state) {
  const std::string path = state.range(0) == 0 ? "/hostile0.gif" : "/hostile" + std::to_string(state.range(0)) + ".png";
  Servers& servers = Servers::Get();
  TimeSmallPicture(state, 2, [&](image::NetworkImageLoader& loader, std::vector<Pending>* behind, auto*) {
    for (int i = 0; i < 2; ++i) {
      UpdateServer& server = servers.server(i);
      const int before = server.requestCount(path);
      behind->push_back(Load(loader, servers.url(i, path), {40, 40}));
      server.waitForRequest(path, std::chrono::seconds(10), before + 1);
    }
    for (auto deadline = Clock::now() + std::chrono::seconds(2); Clock::now() < deadline;) {
      const image::DecodeQueue::Occupancy now = loader.decodeQueue().occupancy();
      if (now.waiting + size_t(now.decoding) >= 2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
}
BENCHMARK(BM_SmallPictureBehindHostile)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3);

// A large photo asked behind ten JPEGs of many scans (each an expensive
// large decode) from two origins.
void BM_PhotoBehindLargeJpegs(benchmark::State& state) {
  Servers& servers = Servers::Get();
  for (auto _ : state) {
    auto loader = std::make_unique<image::NetworkImageLoader>();
    std::vector<Pending> behind;
    for (int i = 0; i < 10; ++i) {
      const std::string path = "/scans" + std::to_string(i) + ".jpg";
      UpdateServer& server = servers.server(i % 2);
      const int before = server.requestCount(path);
      behind.push_back(Load(*loader, servers.url(i % 2, path), {400, 400}));
      server.waitForRequest(path, std::chrono::seconds(10), before + 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto start = Clock::now();
    auto future = Load(*loader, servers.url(2, "/photo.jpg"), {400, 400})->get_future();
    if (future.wait_for(std::chrono::minutes(5)) != std::future_status::ready || !future.get()) {
      state.SkipWithError("the photo did not arrive");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    for (auto& pending : behind) pending->get_future().wait_for(std::chrono::minutes(10));
  }
}
BENCHMARK(BM_PhotoBehindLargeJpegs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(2);

// Two large progressive photos asked 0.5 s after two copies of a JPEG whose
// arithmetic-coded refinement scans read every coefficient (1), of one whose
// arithmetic-coded coefficients are all +-16385 (2), or after two honest
// progressive photos of that size (0), each from one of two origins; the
// photos from a third.
void BM_PhotosBehindRefinedJpegs(benchmark::State& state) {
  Servers& servers = Servers::Get();
  const char* names[] = {"/progressive", "/refined", "/valued"};
  const std::string name = names[state.range(0)];
  for (auto _ : state) {
    auto loader = std::make_unique<image::NetworkImageLoader>();
    std::vector<Pending> behind;
    for (int i = 0; i < 2; ++i) {
      const std::string path = name + std::to_string(i) + ".jpg";
      UpdateServer& server = servers.server(i);
      const int before = server.requestCount(path);
      behind.push_back(Load(*loader, servers.url(i, path), {400, 400}));
      server.waitForRequest(path, std::chrono::seconds(10), before + 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto start = Clock::now();
    std::vector<Pending> photos;
    for (int i = 0; i < 2; ++i) photos.push_back(Load(*loader, servers.url(2, "/asked" + std::to_string(i) + ".jpg"), {400, 400}));
    for (auto& photo : photos) {
      auto future = photo->get_future();
      if (future.wait_for(std::chrono::minutes(5)) != std::future_status::ready || !future.get()) {
        state.SkipWithError("a photo did not arrive");
        return;
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    for (auto& pending : behind) pending->get_future().wait_for(std::chrono::minutes(10));
  }
}
BENCHMARK(BM_PhotosBehindRefinedJpegs)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(2);

// Forty origins trickle, one image each; the picture, from the first
// server by address, is asked 10 s later.
void BM_OriginBehindFortyTricklers(benchmark::State& state) {
  Servers& servers = Servers::Get();
  TimeSmallPicture(state, 0, [&](image::NetworkImageLoader& loader, std::vector<Pending>*,
                                 std::vector<image::CancelImageLoad>* cancels) {
    for (int origin = 1; origin < 2 * kServers; ++origin) {
      const int server = origin / 2;
      cancels->emplace_back();
      Load(loader, origin % 2 ? servers.namedUrl(server, "/trickle1.png") : servers.url(server, "/trickle1.png"),
           {40, 40}, &cancels->back());
    }
    std::this_thread::sleep_for(std::chrono::seconds(10));
  });
}
BENCHMARK(BM_OriginBehindFortyTricklers)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(2);

// Fifteen origins trickle, one image each; the picture, from a sixteenth,
// is asked 10 s later, when they have long been slow.
void BM_OriginBehindFifteenTricklers(benchmark::State& state) {
  Servers& servers = Servers::Get();
  // The first server by address is the picture's origin; every other
  // address and name trickles.
  TimeSmallPicture(state, 0, [&](image::NetworkImageLoader& loader, std::vector<Pending>*,
                                 std::vector<image::CancelImageLoad>* cancels) {
    for (int origin = 1; origin < 16; ++origin) {
      const int server = origin / 2;
      cancels->emplace_back();
      Load(loader, origin % 2 ? servers.namedUrl(server, "/trickle0.png") : servers.url(server, "/trickle0.png"),
           {40, 40}, &cancels->back());
    }
    std::this_thread::sleep_for(std::chrono::seconds(10));
  });
}
BENCHMARK(BM_OriginBehindFifteenTricklers)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3);

// Three origins trickle (the first with two images); the picture comes from
// a fourth.
void BM_FourthOriginBehindTricklers(benchmark::State& state) {
  Servers& servers = Servers::Get();
  TimeSmallPicture(state, 3, [&](image::NetworkImageLoader& loader, std::vector<Pending>*,
                                 std::vector<image::CancelImageLoad>* cancels) {
    const std::pair<int, const char*> trickling[] = {
        {0, "/trickle0.png"}, {0, "/trickle1.png"}, {1, "/trickle0.png"}, {2, "/trickle0.png"}};
    for (const auto& [origin, path] : trickling) {
      const int before = servers.server(origin).requestCount(path);
      cancels->emplace_back();
      Load(loader, servers.url(origin, path), {40, 40}, &cancels->back());
      servers.server(origin).waitForRequest(path, std::chrono::seconds(10), before + 1);
    }
  });
}
BENCHMARK(BM_FourthOriginBehindTricklers)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  const double stallSeconds =
      std::chrono::duration<double>(image::NetworkImageLoader::Config{}.stallTimeout).count();
  return corvane::bench::RunWithRatios(
      argc, argv,
      {{"BM_DecodeDownsize", "BM_PngDecode", corvane::bench::AtMost(1.5)},
       {"BM_SmallPictureBehindJpegs/1/iterations:1/repeats:3/manual_time",
        "BM_SmallPictureBehindJpegs/0/iterations:1/repeats:3/manual_time", corvane::bench::AtMost(2)},
       {"BM_ValuedJpegDecode/16385", "BM_ValuedJpegDecode/1", corvane::bench::AtMost(3)}},
      [&](const corvane::bench::RatioReporter& reporter) {
        for (const char* name : {"BM_SmallPicture/iterations:1/manual_time",
                                 "BM_SmallPictureBehindGifs/2/iterations:1/repeats:3/manual_time",
                                 "BM_SmallPictureBehindGifs/10/iterations:1/repeats:3/manual_time",
                                 "BM_SmallPictureBehindJpegs/0/iterations:1/repeats:3/manual_time",
                                 "BM_SmallPictureBehindJpegs/1/iterations:1/repeats:3/manual_time",
                                 "BM_SmallPictureBehindRefinedJpegs/iterations:1/repeats:3/manual_time",
                                 "BM_FourthOriginBehindTricklers/iterations:1/repeats:3/manual_time",
                                 "BM_OriginBehindFifteenTricklers/iterations:1/repeats:3/manual_time",
                                 "BM_SmallPictureBehindHostile/0/iterations:1/repeats:3/manual_time",
                                 "BM_SmallPictureBehindHostile/1/iterations:1/repeats:3/manual_time",
                                 "BM_SmallPictureBehindHostile/2/iterations:1/repeats:3/manual_time",
                                 "BM_PhotoBehindLargeJpegs/iterations:1/repeats:2/manual_time",
                                 "BM_PhotosBehindRefinedJpegs/0/iterations:1/repeats:2/manual_time",
                                 "BM_PhotosBehindRefinedJpegs/1/iterations:1/repeats:2/manual_time",
                                 "BM_PhotosBehindRefinedJpegs/2/iterations:1/repeats:2/manual_time",
                                 "BM_OriginBehindFortyTricklers/iterations:1/repeats:2/manual_time"}) {
          std::optional<double> us = reporter.MedianUs(name);
          corvane::bench::PrintFigure(name, "s", us ? std::optional(*us / 1e6) : std::nullopt,
                                      corvane::bench::AtMost(stallSeconds));
        }
      });
}
