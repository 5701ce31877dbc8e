// Installing a release package of about 50 MB (three programs of random
// bytes and some hundred front-end files): into an empty folder, over an
// identical installation, and over one where three files differ.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <filesystem>
#include <cstring>
#include <random>

#include "base/files.h"
#include "brand/names.h"
#include "support/release_package.h"
#include "support/temp_dir.h"
#include "update/install.h"

namespace {

namespace fs = std::filesystem;

std::string randomBytes(std::mt19937_64& rng, size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

struct Fixture {
  Fixture() {
    std::mt19937_64 rng(42);
    files = support::ReleaseFiles("2.0.0");
    for (int i = 0; i < 3; ++i) files[i].data = randomBytes(rng, 15 << 20);
    for (int i = 0; i < 300; ++i) {
      files.push_back({"ui/assets/file" + std::to_string(i) + ".js", randomBytes(rng, 16 << 10), 0644});
    }
    package = dir / "pkg.zip";
    support::WritePackage(package, files);
  }
  support::TempDir dir{"tavik-updbench"};
  std::vector<support::PackageFile> files;
  fs::path package;
};

Fixture& shared() {
  static Fixture fixture;
  return fixture;
}

enum Target { kEmpty = 0, kIdentical = 1, kThreeChanged = 2 };

void BM_InstallPackage(benchmark::State& state) {
  Fixture& f = shared();
  const fs::path app = f.dir / "app";
  std::error_code ec;
  fs::remove_all(app, ec);
  if (state.range(0) != kEmpty) {
    if (!update::InstallPackage(f.package, app)) state.SkipWithError("first installation failed");
  }
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (state.range(0) == kEmpty) {
      fs::remove_all(app, ec);
    } else if (state.range(0) == kThreeChanged) {
      // Same sizes, other bytes: only the digests tell them apart.
      for (size_t i : {size_t{0}, size_t{10}, size_t{200}}) {
        std::string data = f.files[i].data;
        data[data.size() / 2] ^= static_cast<char>(1 + (round & 0x7f));
        (void)base::WriteFile(app / f.files[i].name, data);
      }
    }
    ++round;
    state.ResumeTiming();
    if (auto st = update::InstallPackage(f.package, app); !st) {
      state.SkipWithError(st.error().Text().c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(f.package)));
  fs::remove_all(app, ec);
}

BENCHMARK(BM_InstallPackage)
    ->ArgName("target")  // 0 empty folder, 1 identical copy, 2 three changed files
    ->Arg(kEmpty)
    ->Arg(kIdentical)
    ->Arg(kThreeChanged)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
