// Whole-road figures for the forwarding, side by side in one run, against a local TLS server that
// stands in for the hub:
//   1. stream: a 1 GiB stream forwarded vs the same stream fetched directly with libcurl:
//      throughput and resident memory during the transfer. The connection is simulated by a writer
//      with the connection's backlog bound that a reader thread drains, so this covers the upstream
//      thread, curl and the writer contract, not Beast's socket writes;
//   2. road: the same stream as a client sees it: the curl program fetching it from a real control
//      server on a loopback port vs straight from the TLS server; wall time, CPU ticks of both
//      processes and this process's resident memory;
//   3. slow: a 200 MB stream forwarded to a reader that takes 64 KiB every millisecond (~60 MB/s):
//      resident memory stays flat;
//   4. many: 200 small requests at once, forwarded vs direct (one curl multi, same concurrency):
//      latency percentiles and the p99 the forwarding adds;
//   5. one: the same 200 one after the other on warm connections: what one forwarded request adds.
//
// Usage: upstream_bench [stream MiB (1024)] [slow MB (200)] [concurrent requests (200)]
//                       [only one section by name]
#include <curl/curl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "server/control_server.hpp"
#include "server/session.hpp"
#include "upstream/upstream_fixture.hpp"

extern char** environ;

using namespace kelvo;
using namespace kelvo::test;
using Clock = std::chrono::steady_clock;

namespace {

long rss_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Samples the resident size every 20 ms while alive.
class RssSampler {
 public:
  RssSampler()
      : start_(rss_kib()), thread_([this] {
          while (!stop_) {
            const long now = rss_kib();
            max_ = std::max(max_.load(), now);
            min_ = std::min(min_.load(), now);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~RssSampler() { finish(); }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long start() const { return start_; }
  long max() const { return max_; }
  long min() const { return min_; }

 private:
  const long start_;
  std::atomic<long> max_{0};
  std::atomic<long> min_{1L << 40};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A connection whose socket takes the bytes as fast as the reader thread lets it.
class BenchWriter : public ResponseWriter {
 public:
  BenchWriter(std::size_t bound, std::size_t read_size, std::chrono::microseconds read_pause)
      : bound_(bound), read_size_(read_size), read_pause_(read_pause), reader_([this] { read_loop(); }) {}
  ~BenchWriter() override {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
    reader_.join();
  }

  void send(Response response) override {
    status_ = response.result_int();
    end(false);
  }
  void send_head(Response head) override { status_ = head.result_int(); }
  bool write(std::string chunk) override {
    std::lock_guard lock(mutex_);
    backlog_ += chunk.size();
    chunks_.push_back(std::move(chunk));
    changed_.notify_all();
    return backlog_ < bound_;
  }
  void on_drained(std::function<void()> resume) override {
    {
      std::lock_guard lock(mutex_);
      if (backlog_ >= bound_) {
        drained_ = std::move(resume);
        return;
      }
    }
    resume();
  }
  void finish() override { end(false); }
  void abort() override { end(true); }
  bool client_gone() const override { return false; }
  void on_client_gone(std::function<void()>) override {}

  // Waits until the body is ended and read; returns the bytes read.
  std::uint64_t wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ended_ && chunks_.empty(); });
    return read_;
  }
  bool aborted() const { return aborted_; }
  int status() const { return status_; }
  Clock::time_point ended_at() const { return ended_at_; }

 private:
  void end(bool aborted) {
    std::lock_guard lock(mutex_);
    aborted_ = aborted;
    ended_ = true;
    ended_at_ = Clock::now();
    changed_.notify_all();
  }

  void read_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !chunks_.empty() || closed_; });
      if (closed_) return;
      std::size_t budget = read_size_;
      while (budget > 0 && !chunks_.empty()) {
        std::string& front = chunks_.front();
        const std::size_t take = std::min(budget, front.size() - offset_);
        offset_ += take;
        budget -= take;
        backlog_ -= take;
        read_ += take;
        if (offset_ == front.size()) {
          chunks_.pop_front();
          offset_ = 0;
        }
      }
      std::function<void()> drained;
      if (drained_ && backlog_ < bound_) drained.swap(drained_);
      changed_.notify_all();
      lock.unlock();
      if (drained) drained();
      if (read_pause_.count() > 0) std::this_thread::sleep_for(read_pause_);
      lock.lock();
    }
  }

  const std::size_t bound_;
  const std::size_t read_size_;
  const std::chrono::microseconds read_pause_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> chunks_;  // guarded by mutex_
  std::size_t offset_ = 0;
  std::size_t backlog_ = 0;
  std::uint64_t read_ = 0;
  bool ended_ = false;
  bool closed_ = false;
  std::atomic<bool> aborted_{false};
  std::atomic<int> status_{0};
  Clock::time_point ended_at_;
  std::function<void()> drained_;
  std::thread reader_;  // last: starts after everything above exists
};

// A connection that takes small replies at once: no reader thread, the end time recorded.
class SmallWriter : public ResponseWriter {
 public:
  void send(Response) override { end(); }
  void send_head(Response) override {}
  bool write(std::string chunk) override {
    bytes_ += chunk.size();
    return true;
  }
  void on_drained(std::function<void()> resume) override { resume(); }
  void finish() override { end(); }
  void abort() override { end(); }
  bool client_gone() const override { return false; }
  void on_client_gone(std::function<void()>) override {}

  Clock::time_point wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ended_; });
    return ended_at_;
  }

 private:
  void end() {
    std::lock_guard lock(mutex_);
    ended_at_ = Clock::now();
    ended_ = true;
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
  Clock::time_point ended_at_;
  std::uint64_t bytes_ = 0;  // upstream thread only
};

Reply stream_reply(std::uint64_t bytes) {
  Reply r;
  r.headers = {{"Content-Type", "audio/flac"}};
  r.generated = bytes;
  return r;
}

size_t count_bytes(char*, size_t size, size_t count, void* user) {
  *static_cast<std::uint64_t*>(user) += size * count;
  return size * count;
}

// The same fetch as the forwarding makes, done directly on this thread.
CURL* direct_handle(const HttpClient& client, const std::string& target, std::uint64_t* counter) {
  CURL* easy = curl_easy_init();
  const std::string url = client.base_url + target;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CAINFO, pki().cloud_root.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, count_bytes);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, counter);
  return easy;
}

struct Figures {
  double seconds = 0;
  std::uint64_t bytes = 0;
  long rss_growth_kib = 0;
  long rss_span_kib = 0;
  double cpu_seconds = 0;  // the whole process, test server included
};

void print_stream(const char* name, const Figures& f) {
  std::printf("  %-10s %7.1f MiB in %6.2f s = %7.1f MiB/s  CPU %5.2f s  RSS growth %5.1f MiB, span %5.1f MiB\n", name,
              f.bytes / 1048576.0, f.seconds, f.bytes / 1048576.0 / f.seconds, f.cpu_seconds, f.rss_growth_kib / 1024.0,
              f.rss_span_kib / 1024.0);
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const std::size_t index = std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()));
  return values[index];
}

// CPU ticks (user + system) this process has used so far, from /proc.
long process_ticks() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  long user = 0, system = 0;
  fields >> user >> system;
  return user + system;
}

struct CurlRun {
  bool ok = false;
  std::uint64_t bytes = 0;
  double seconds = 0;
  long curl_ticks = 0;      // the curl process
  long server_ticks = 0;    // this process: the control server and the TLS server behind it
  long rss_growth_kib = 0;  // this process's, during the fetch
};

// One fetch with the curl program, its body thrown away.
CurlRun run_curl(std::vector<std::string> args) {
  std::vector<std::string> argv{"curl", "-s", "-S", "-o", "/dev/null", "-w", "%{http_code} %{size_download}"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  CurlRun run;
  RssSampler rss;
  const long ticks = process_ticks();
  const auto start = Clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "curl", &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return {};
  }
  std::string written;
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) written.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.server_ticks = process_ticks() - ticks;
  rss.finish();
  run.rss_growth_kib = rss.max() - rss.start();
  const long hz = sysconf(_SC_CLK_TCK);
  auto ticks_of = [hz](const timeval& t) { return t.tv_sec * hz + t.tv_usec * hz / 1000000; };
  run.curl_ticks = ticks_of(usage.ru_utime) + ticks_of(usage.ru_stime);
  int code = 0;
  unsigned long long size = 0;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
           std::sscanf(written.c_str(), "%d %llu", &code, &size) == 2 && code == 200;
  run.bytes = size;
  return run;
}

void print_curl(const char* name, const CurlRun& r) {
  std::printf(
      "  %-10s %7.1f MiB in %6.2f s = %7.1f MiB/s  ticks: curl %4ld, this process %4ld  RSS growth %5.1f MiB%s\n", name,
      r.bytes / 1048576.0, r.seconds, r.bytes / 1048576.0 / r.seconds, r.curl_ticks, r.server_ticks,
      r.rss_growth_kib / 1024.0, r.ok ? "" : "  FAILED");
}
}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t stream_bytes = (argc > 1 ? std::stoull(argv[1]) : 1024) << 20;
  const std::uint64_t slow_bytes = (argc > 2 ? std::stoull(argv[2]) : 200) * 1000 * 1000;
  const int concurrent = argc > 3 ? std::stoi(argv[3]) : 200;
  const std::string only = argc > 4 ? argv[4] : "";  // one section by name, for profiling
  auto runs = [&only](const char* section) { return only.empty() || only == section; };

  // The public API stands in for the whole road here: one client, one server, cloud root trusted.
  TlsServer server(CertKind::Cloud, {"127.0.0.1"}, 0, [&](const Seen& s) {
    if (s.target.starts_with("/api/stream/")) return stream_reply(std::stoull(s.target.substr(12)));
    Reply r;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = R"({"id":1,"title":"small"})";
    return r;
  });
  Road road(free_port(), server.port(), random_loopback(), random_loopback());
  road.select(std::nullopt);
  AppState& state = *road.state;
  boost::asio::io_context io;
  RequestContext ctx{state, io.get_executor()};
  const HttpClient& cloud = state.cloud_client;

  // ---- 1. big stream ----
  std::printf("stream of %llu MiB\n", static_cast<unsigned long long>(stream_bytes >> 20));
  const std::string stream_target = "/stream/" + std::to_string(stream_bytes);
  // Alternating runs; the best of each side counts (the machine is shared), CPU time alongside.
  auto cpu_seconds = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
  };
  auto run_direct = [&] {
    Figures f;
    std::uint64_t counter = 0;
    CURL* easy = direct_handle(cloud, stream_target, &counter);
    RssSampler rss;
    const double cpu = cpu_seconds();
    const auto start = Clock::now();
    curl_easy_perform(easy);
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.cpu_seconds = cpu_seconds() - cpu;
    rss.finish();
    f.bytes = counter;
    f.rss_growth_kib = rss.max() - rss.start();
    f.rss_span_kib = rss.max() - rss.min();
    curl_easy_cleanup(easy);
    return f;
  };
  auto run_forwarded = [&] {
    Figures f;
    auto writer = std::make_shared<BenchWriter>(kWriteBacklogLimit, 1 << 20, std::chrono::microseconds(0));
    RssSampler rss;
    const double cpu = cpu_seconds();
    const auto start = Clock::now();
    proxy_upstream(ctx, make_request(http::verb::get, stream_target), writer);
    f.bytes = writer->wait();
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.cpu_seconds = cpu_seconds() - cpu;
    rss.finish();
    f.rss_growth_kib = rss.max() - rss.start();
    f.rss_span_kib = rss.max() - rss.min();
    if (writer->aborted() || writer->status() != 200) std::printf("  forwarded stream failed\n");
    return f;
  };
  Figures direct, forwarded;
  for (int run = 0; run < 3 && runs("stream"); ++run) {
    const Figures d = run_direct();
    const Figures f = run_forwarded();
    print_stream("direct", d);
    print_stream("forwarded", f);
    if (run == 0 || d.seconds < direct.seconds) direct = d;
    if (run == 0 || f.seconds < forwarded.seconds) forwarded = f;
  }
  if (runs("stream"))
    std::printf("  best of 3: direct %.1f MiB/s, forwarded %.1f MiB/s, ratio %.2f (goal >= 0.9)\n",
                direct.bytes / 1048576.0 / direct.seconds, forwarded.bytes / 1048576.0 / forwarded.seconds,
                (forwarded.bytes / forwarded.seconds) / (direct.bytes / direct.seconds));

  // ---- 2. the real road: a control server on a loopback port, fetched with the curl program ----
  if (runs("road")) {
    std::printf("real road, %llu MiB with curl: control server vs the TLS server itself\n",
                static_cast<unsigned long long>(stream_bytes >> 20));
    // A runtime as the program builds it, one worker per core, left running to the end: the watch
    // loop and the sessions keep work on it.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    auto& runtime = *new boost::asio::io_context(static_cast<int>(cores));
    new auto(boost::asio::make_work_guard(runtime));
    for (unsigned i = 0; i < cores; ++i) std::thread([&runtime] { runtime.run(); }).detach();
    std::promise<std::uint16_t> listening;
    start_control_server(state, runtime, 0,
                         [&listening](std::uint16_t port, const std::string&) { listening.set_value(port); });
    const std::uint16_t control_port = listening.get_future().get();
    const std::string tls_port = std::to_string(server.port());
    const std::vector<std::string> direct_args{"--cacert", pki().cloud_root.string(), "--resolve",
                                               "localhost:" + tls_port + ":127.0.0.1",
                                               "https://localhost:" + tls_port + "/api" + stream_target};
    const std::vector<std::string> forwarded_args{"http://127.0.0.1:" + std::to_string(control_port) + stream_target};
    // Alternating runs on a shared machine: the median ratio is the figure, the best of each side
    // and the CPU the forwarding itself costs (this process's ticks beyond the TLS server's, which
    // the direct runs show) alongside.
    constexpr int kRuns = 5;
    std::vector<CurlRun> direct_runs, forwarded_runs;
    std::vector<double> ratios;
    for (int run = 0; run < kRuns; ++run) {
      direct_runs.push_back(run_curl(direct_args));
      forwarded_runs.push_back(run_curl(forwarded_args));
      print_curl("direct", direct_runs.back());
      print_curl("forwarded", forwarded_runs.back());
      ratios.push_back(direct_runs.back().seconds / forwarded_runs.back().seconds);
    }
    auto fastest = [](const std::vector<CurlRun>& runs) {
      return *std::min_element(runs.begin(), runs.end(), [](auto& a, auto& b) { return a.seconds < b.seconds; });
    };
    auto median_ticks = [](const std::vector<CurlRun>& runs) {
      std::vector<double> ticks;
      for (const auto& r : runs) ticks.push_back(static_cast<double>(r.server_ticks));
      return percentile(ticks, 0.5);
    };
    const CurlRun d = fastest(direct_runs), f = fastest(forwarded_runs);
    std::printf(
        "  ratio per pair: median %.2f, lowest %.2f; best of %d: direct %.1f MiB/s, forwarded %.1f MiB/s, "
        "ratio %.2f (goal >= 0.9)\n",
        percentile(ratios, 0.5), percentile(ratios, 0.0), kRuns, d.bytes / 1048576.0 / d.seconds,
        f.bytes / 1048576.0 / f.seconds, (f.bytes / f.seconds) / (d.bytes / d.seconds));
    std::printf("  ticks the forwarding costs (median): %.0f\n",
                median_ticks(forwarded_runs) - median_ticks(direct_runs));
  }

  // ---- 3. slow reader ----
  if (runs("slow")) {
    std::printf("slow reader, %llu MB at 64 KiB per ms\n", static_cast<unsigned long long>(slow_bytes / 1000000));
    auto writer = std::make_shared<BenchWriter>(kWriteBacklogLimit, 64 * 1024, std::chrono::microseconds(1000));
    RssSampler rss;
    const auto start = Clock::now();
    proxy_upstream(ctx, make_request(http::verb::get, "/stream/" + std::to_string(slow_bytes)), writer);
    const std::uint64_t bytes = writer->wait();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    rss.finish();
    std::printf("  %7.1f MB in %6.2f s = %6.1f MB/s   RSS start %6.1f MiB, max %6.1f MiB, growth %5.1f MiB\n",
                bytes / 1e6, seconds, bytes / 1e6 / seconds, rss.start() / 1024.0, rss.max() / 1024.0,
                (rss.max() - rss.start()) / 1024.0);
  }

  // ---- 4. many small requests at once ----
  if (runs("many")) {
    std::printf("%d small requests at once (after one warm-up round each)\n", concurrent);
    CURLM* multi = curl_multi_init();  // kept across rounds, as the forwarding keeps its pool
    auto direct_round = [&] {
      std::vector<std::uint64_t> counters(concurrent);
      std::vector<CURL*> handles;
      std::vector<double> latency(concurrent);
      const auto start = Clock::now();
      for (int i = 0; i < concurrent; ++i) {
        handles.push_back(direct_handle(cloud, "/small/" + std::to_string(i), &counters[i]));
        curl_easy_setopt(handles.back(), CURLOPT_PRIVATE, reinterpret_cast<void*>(static_cast<intptr_t>(i)));
        curl_multi_add_handle(multi, handles.back());
      }
      // Every finished transfer's message is read before the loop can end: a perform that ends
      // the last transfers still leaves their messages to read.
      for (int running = 1; running > 0;) {
        curl_multi_perform(multi, &running);
        int queued = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
          if (m->msg != CURLMSG_DONE) continue;
          void* index = nullptr;
          curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &index);
          latency[reinterpret_cast<intptr_t>(index)] =
              std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        }
        if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
      }
      for (CURL* h : handles) {
        curl_multi_remove_handle(multi, h);
        curl_easy_cleanup(h);
      }
      return latency;
    };
    auto forwarded_round = [&] {
      std::vector<std::shared_ptr<SmallWriter>> writers;
      std::vector<Request> requests;
      for (int i = 0; i < concurrent; ++i) {
        writers.push_back(std::make_shared<SmallWriter>());
        requests.push_back(make_request(http::verb::get, "/small/" + std::to_string(i)));
      }
      const auto start = Clock::now();
      for (int i = 0; i < concurrent; ++i) proxy_upstream(ctx, std::move(requests[i]), writers[i]);
      std::vector<double> latency;
      for (auto& w : writers) latency.push_back(std::chrono::duration<double, std::milli>(w->wait() - start).count());
      return latency;
    };
    direct_round();
    const auto d = direct_round();
    forwarded_round();
    const auto f = forwarded_round();
    for (auto [name, v] : {std::pair{"direct", d}, std::pair{"forwarded", f}}) {
      std::printf("  %-10s p50 %7.2f ms  p90 %7.2f ms  p99 %7.2f ms  max %7.2f ms\n", name, percentile(v, 0.5),
                  percentile(v, 0.9), percentile(v, 0.99), percentile(v, 1.0));
    }
    std::printf("  p99 added by the forwarding: %.2f ms (goal < 5 ms)\n", percentile(f, 0.99) - percentile(d, 0.99));
    curl_multi_cleanup(multi);
  }
  // ---- 5. one small request at a time: what a single forwarded request adds ----
  if (runs("one")) {
    std::printf("%d small requests one after the other (warm connections)\n", concurrent);
    std::vector<double> d, f;
    std::uint64_t counter = 0;
    CURL* easy = direct_handle(cloud, "/small/x", &counter);  // one handle keeps its connection
    for (int i = 0; i < concurrent + 10; ++i) {
      const auto start = Clock::now();
      curl_easy_perform(easy);
      if (i >= 10) d.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    curl_easy_cleanup(easy);
    for (int i = 0; i < concurrent + 10; ++i) {
      auto writer = std::make_shared<SmallWriter>();
      auto request = make_request(http::verb::get, "/small/x");
      const auto start = Clock::now();
      proxy_upstream(ctx, std::move(request), writer);
      const auto end = writer->wait();
      if (i >= 10) f.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    for (auto [name, v] : {std::pair{"direct", d}, std::pair{"forwarded", f}}) {
      std::printf("  %-10s p50 %7.3f ms  p90 %7.3f ms  p99 %7.3f ms\n", name, percentile(v, 0.5), percentile(v, 0.9),
                  percentile(v, 0.99));
    }
    std::printf("  added by the forwarding: p50 %.3f ms, p99 %.3f ms (goal < 5 ms)\n",
                percentile(f, 0.5) - percentile(d, 0.5), percentile(f, 0.99) - percentile(d, 0.99));
  }
  // ---- 6. a hub that stops and comes back: from its return to the first forwarded reply ----
  if (runs("recovery")) {
    std::printf("hub back after an outage (public API down): its return to the first forwarded reply\n");
    boost::asio::io_context timers;
    auto keep = boost::asio::make_work_guard(timers);
    std::thread timer_thread([&timers] { timers.run(); });
    const std::string local = random_loopback();
    auto hub_reply = [](const Seen& seen) {
      Reply r;
      r.body = "hub " + seen.target;
      return r;
    };
    auto hub = with_free_port([&](std::uint16_t port) {
      return std::make_unique<TlsServer>(CertKind::Hub, std::vector<std::string>{local}, port, hub_reply);
    });
    const std::uint16_t hub_port = hub->port();
    auto ask = [&](AppState& on) {
      auto writer = std::make_shared<TestWriter>();
      proxy_upstream(RequestContext{on, timers.get_executor()}, make_request(http::verb::get, "/auth/verify"), writer);
      writer->wait_done();
      return writer->response().result_int();
    };
    std::vector<std::unique_ptr<Road>> roads;
    // A client that asks every `every` (the web application's reconnect poll: 5 s).
    for (const auto every : {std::chrono::milliseconds(5000), std::chrono::milliseconds(250)}) {
      std::vector<double> waits;
      for (int run = 0; run < 5; ++run) {
        // Kept to the end: a check it set may still be due on the timer thread.
        roads.push_back(std::make_unique<Road>(hub_port, free_port(), local, random_loopback()));
        AppState& outage = *roads.back()->state;
        roads.back()->select(0);
        hub->stop();
        hub.reset();
        const auto start = Clock::now();
        const auto returns_at = start + std::chrono::seconds(1) + every * (run + 1) / 6;  // anywhere in a period
        bool back = false;
        for (auto next = start;; next += every) {
          if (!back) {
            std::this_thread::sleep_until(std::min(next, returns_at));
            if (Clock::now() >= returns_at) {
              hub = std::make_unique<TlsServer>(CertKind::Hub, std::vector<std::string>{local}, hub_port, hub_reply);
              back = true;
            }
          }
          std::this_thread::sleep_until(next);
          if (ask(outage) == 200 && back) {
            waits.push_back(std::chrono::duration<double>(Clock::now() - returns_at).count());
            break;
          }
        }
      }
      std::sort(waits.begin(), waits.end());
      std::printf("  asking every %5lld ms: %.2f s .. %.2f s (median %.2f s, %zu runs)\n",
                  static_cast<long long>(every.count()), waits.front(), waits.back(), waits[waits.size() / 2],
                  waits.size());
    }
    hub->stop();
    keep.reset();
    timers.stop();
    timer_thread.join();
  }
  server.stop();
  return 0;
}
