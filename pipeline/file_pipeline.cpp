#include "pipeline/file_pipeline.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "common/failure_seam.hpp"
#include "common/thread_scratch.hpp"
#include "config/configuration.hpp"
#include "correlation/estimate.hpp"
#include "counting/pair_blocks.hpp"
#include "counting/pair_kernel.hpp"
#include "pipeline/file_order_sums.hpp"
#include "snapshot/file_ledger.hpp"
#include "snapshot/file_processing.hpp"
#include "workers/run_failure.hpp"
#include "workers/work_pool.hpp"

namespace dislocorr {
namespace {

// How a claimed file is loaded.
enum class loading : std::uint8_t {
    unknown,   // not yet looked at by the worker that claimed it
    anywhere,  // a regular file (or a snapshot in memory), loaded by the worker that claimed it
    in_order,  // anything else, loaded by the loader in file order
};

struct file_job {
    read_outcome read;
    configuration_histograms histograms;  // of a configuration counted in blocks
    // Handed to the sums, and the statistics, by the worker that publishes the file.
    deferred_estimates estimates;
    std::mutex merge_mutex;
    std::size_t blocks_left = 0;       // guarded by merge_mutex
    std::size_t index = 0;             // its place in file order
    std::atomic<bool> counted{false};  // its work is done
    std::atomic<bool> finished{false};
};

// The jobs of the files, each made when its file is claimed (made up front, the jobs of
// thousands of small files would hold back the first file) and taken by the reporting thread
// once its file is finished. After a failure of the run no job is taken: the threads may still
// read them until they are joined, and the slots free them after that.
class job_slots {
  public:
    explicit job_slots(std::size_t count) : slots_(count) {}
    ~job_slots() {
        for (std::atomic<file_job*>& slot : slots_) delete slot.load();
    }
    job_slots(const job_slots&) = delete;
    job_slots& operator=(const job_slots&) = delete;

    std::size_t size() const { return slots_.size(); }

    // File k's job; null before it is made and after it is taken.
    file_job* get(std::size_t k) const { return slots_[k].load(); }

    // Makes file k's job; only the thread that claimed file k calls it.
    file_job& make(std::size_t k) {
        auto job = std::make_unique<file_job>();
        job->index = k;
        slots_[k].store(job.get());
        return *job.release();
    }

    std::unique_ptr<file_job> take(std::size_t k) {
        return std::unique_ptr<file_job>(slots_[k].exchange(nullptr));
    }

  private:
    std::vector<std::atomic<file_job*>> slots_;
};

// The workers claim the files themselves, in file order, each the next one with one atomic
// compare-and-swap, a bounded number ahead of the first file whose estimates are not yet handed
// to the sums and only while the sums have room: that bounds the memory of the files in flight.
// The worker that claims a regular file loads, reads and counts it; anything else (a pipe, a
// FIFO, a device, the first file that the count pass kept) is loaded by the loader thread, one
// after the other in file order, as the plain loop loads it, and read and counted by a worker.
// In a run of regular files the loader sleeps from start to end, and no file takes a lock of the
// pool or wakes a thread: a worker sleeps only when no file may be claimed, and one that claims a
// file while more may be claimed and others sleep wakes one of them, which does the same.
class file_pipeline final : private pool_source {
  public:
    file_pipeline(configuration_source& inputs, std::string_view invocation_name,
                  const mesh_geometry& geometry, file_totals& totals, int worker_count)
        : inputs_(inputs),
          invocation_name_(invocation_name),
          geometry_(geometry),
          read_ahead_(files_read_ahead(
              static_cast<std::uint64_t>(geometry.x.N) * static_cast<std::uint64_t>(geometry.y.N),
              worker_count)),
          interruptible_(totals.check_interrupt != nullptr),
          files_a_wake_up_(
              std::max<std::size_t>(8, 2 * static_cast<std::size_t>(std::max(worker_count, 1)))),
          jobs_(inputs.size()),
          loading_of_(inputs.size()),
          digest_(totals.ledger != nullptr ? &totals.ledger->request : nullptr),
          batches_(totals.batches),
          sums_(totals.sums, totals.statistics_parts, pool_, worker_count, read_ahead_, failure_),
          pool_(worker_count, &failure_) {
        failure_.wake_on_failure(state_mutex_, file_finished_);
        failure_.wake_on_failure(load_mutex_, may_load_);
        load_limit_.store(read_ahead_);
        if (pool_.worker_count() == 0) return;
        try {
            loader_ = start_thread([this] { load_in_order(); });
        } catch (...) {
            // Without a loader thread (none allowed, or no memory for one), take() claims and
            // loads each file itself when its turn comes, and the workers read and count it.
            return;
        }
        workers_claim_ = true;
        pool_.set_source(this);
    }

    ~file_pipeline() {
        stop_claiming_.store(true);
        if (!workers_claim_) return;
        {
            const std::lock_guard<std::mutex> lock(load_mutex_);
            stop_loading_ = true;
        }
        may_load_.notify_one();
        loader_.join();
    }

    // Waits until file k is read and counted, and hands over its outcome; its estimates are
    // already on their way into the sums. Rethrows the run's failure instead, wherever it came
    // from.
    file_outcome take(std::size_t k) {
        if (!workers_claim()) {
            // No more files are claimed while the additions lag behind, which bounds the memory
            // of the estimates that wait for them.
            sums_.wait_for_room();
            next_claim_.store(k + 1);
            claim_here(k);
        }
        // The workers may not have reached file k yet, so the job stays in place until it is
        // finished; after that no other thread touches it.
        const auto is_finished = [&] { return finished_or_failed(k); };
        if (!is_finished()) {
            std::unique_lock<std::mutex> lock(state_mutex_);
            awaited_.store(k);
            file_finished_.wait(lock, is_finished);
            awaited_.store(no_file);
        }
        failure_.rethrow_if_failed();
        const std::unique_ptr<file_job> job = jobs_.take(k);
        return std::move(job->read.outcome);
    }

    // Waits up to `patience` for file k's count; whether it is finished. When file k is not yet
    // finished, the wait is for a file a few places later too, so that the reporting thread
    // wakes once for several files: each wake-up costs the worker that finishes the file a
    // system call. Nothing but the report waits for the reporting thread, and the files are
    // claimed without it, so the later file finishes in any case.
    bool finished_within(std::size_t k, std::chrono::microseconds patience) {
        if (finished_or_failed(k)) return true;
        const std::size_t last =
            workers_claim() ? std::min(k + files_a_wake_up_, jobs_.size() - 1) : k;
        std::unique_lock<std::mutex> lock(state_mutex_);
        awaited_.store(last);
        file_finished_.wait_for(lock, patience, [&] { return finished_or_failed(last); });
        awaited_.store(no_file);
        return finished_or_failed(k);
    }

    void wait_until_added() { sums_.wait_until_added(); }

  private:
    // Tasks of earlier files sort first.
    static std::uint64_t read_priority(std::size_t k) { return 2 * std::uint64_t{k}; }
    static std::uint64_t count_priority(std::size_t k) { return 2 * std::uint64_t{k} + 1; }

    // Whether the workers claim the files (the pool has threads and the loader started).
    bool workers_claim() const { return workers_claim_; }

    // Whether file k's job is finished, or the run has failed and it may never be.
    bool finished_or_failed(std::size_t k) const {
        const file_job* job = jobs_.get(k);
        return (job != nullptr && job->finished.load()) || failure_.failed();
    }

    // Whether a worker may claim file k now, before work of priority `before`.
    bool may_claim(std::size_t k, std::uint64_t before) const {
        return k < jobs_.size() && read_priority(k) < before && k <= load_limit_.load() &&
               !stop_claiming_.load() && sums_.has_room();
    }

    // The pool's workers ask this whenever no queued task comes first.
    bool run_next(std::uint64_t before) override {
        std::size_t k = next_claim_.load();
        do {
            if (!may_claim(k, before)) return false;
        } while (!next_claim_.compare_exchange_weak(k, k + 1));
        // Another file may be claimed and a worker sleeps: it is woken to claim it (and wakes
        // the next in turn), so that no one thread wakes them all.
        if (pool_.has_sleepers() && may_claim(k + 1, before)) pool_.wake_for_source();
        claim_on_worker(k);
        return true;
    }

    // Makes file k's job and finds how it is loaded: the job, for the caller to go on with, of a
    // file loaded anywhere; null for a file loaded in order (see hand_to_loader), or with the
    // run failed when memory ran out.
    file_job* make_job(std::size_t k) {
        file_job* job = nullptr;
        try {
            allocation_point();
            job = &jobs_.make(k);
            if (inputs_.in_memory() || inputs_.loads_anywhere(k)) {
                loading_of_[k].store(loading::anywhere);
                announce_to_loader(k);
                return job;
            }
        } catch (...) {
            if (job == nullptr) {
                failure_.record_current();
            } else {
                fail(*job);
            }
            return nullptr;
        }
        hand_to_loader(k);
        return nullptr;
    }

    // A worker's claim: a regular file is loaded, read and counted right here.
    void claim_on_worker(std::size_t k) {
        file_job* job = make_job(k);
        if (job != nullptr) load_and_read_file(*job);
    }

    // The reporting thread's claim, without a loader thread: a regular file goes to the workers,
    // anything else is loaded here, as the plain loop loads it.
    void claim_here(std::size_t k) {
        file_job* job = make_job(k);
        if (job == nullptr) {
            if (loading_of_[k].load() == loading::in_order) load_here_and_submit(k);
            return;
        }
        try {
            pool_.submit(read_priority(k), [this, job] { load_and_read_file(*job); });
        } catch (...) {
            fail(*job);
        }
    }

    // A file loaded in file order waits for the loader. The file is marked before the loader's
    // state is read, and the loader names what it waits for before it looks at the files (both
    // sequentially consistent), so one of the two sees the other; a regular file is announced
    // only when the loader waits for that very file, which it does only while a file to load in
    // order is pending. The job is not touched once it is marked: the loader may load it, and
    // a worker finish it, at once.
    void hand_to_loader(std::size_t k) {
        if (!workers_claim()) {
            loading_of_[k].store(loading::in_order);
            return;
        }
        in_order_pending_.fetch_add(1);
        loading_of_[k].store(loading::in_order);
        const std::size_t awaited = loader_awaits_.load();
        if (awaited != k && awaited != any_file) return;
        // Taken and released so that a loader between its check and its sleep is asleep now.
        { const std::lock_guard<std::mutex> lock(load_mutex_); }
        may_load_.notify_one();
    }

    // Called for every claimed file once its loading is known: wakes the loader if it waits for
    // this one.
    void announce_to_loader(std::size_t k) {
        if (loader_awaits_.load() != k) return;
        { const std::lock_guard<std::mutex> lock(load_mutex_); }
        may_load_.notify_one();
    }

    // A file's failure (memory that ran out reading or counting it) is the run's: the file is
    // finished, so that nothing waits for it, and every thread sees the failure.
    void fail(file_job& job) {
        failure_.record_current();
        finish(job);
    }

    // Called by the worker that publishes a run of files (under publish_mutex_): more files may
    // be claimed. No worker is woken here: the publisher goes on to claim one itself, and wakes
    // the sleepers from there when more may be claimed.
    void allow_claims_up_to(std::size_t last) {
        if (last > load_limit_.load()) load_limit_.store(last);
    }

    // Whether the loader's wait for `awaited` (a file, or any_file for any file to load in
    // order) is over.
    bool loader_may_go_on(std::size_t awaited) const {
        if (stop_loading_ || failure_.failed()) return true;
        if (awaited == any_file) return in_order_pending_.load() > 0;
        return loading_of_[awaited].load() != loading::unknown;
    }

    // Waits, under load_mutex_, until loader_may_go_on(awaited); whether the loader goes on.
    bool loader_wait(std::size_t awaited) {
        std::unique_lock<std::mutex> lock(load_mutex_);
        loader_awaits_.store(awaited);
        may_load_.wait(lock, [&] { return loader_may_go_on(awaited); });
        loader_awaits_.store(no_file);
        return !stop_loading_ && !failure_.failed();
    }

    // The loader: sleeps until a file to load in order is claimed, then goes through the files
    // in order up to it, waiting for each one's claimer to say how it is loaded (a moment: the
    // claims are in file order, and a claimer looks at its file at once), and loads each one in
    // order here.
    void load_in_order() {
        std::size_t k = 0;
        while (k < jobs_.size()) {
            if (in_order_pending_.load() == 0 && !loader_wait(any_file)) return;
            for (; k < jobs_.size() && in_order_pending_.load() > 0; ++k) {
                if (loading_of_[k].load() == loading::unknown && !loader_wait(k)) return;
                if (loading_of_[k].load() != loading::in_order) continue;
                load_here_and_submit(k);
                in_order_pending_.fetch_sub(1);
            }
        }
    }

    // A file that is not regular (or the first file, kept by the count pass) is loaded on this
    // thread, in file order, and read and counted by a worker.
    void load_here_and_submit(std::size_t k) {
        file_job* job = jobs_.get(k);
        try {
            allocation_point();
            auto contents = std::make_shared<std::optional<file_contents>>(load_unless_failing(k));
            pool_.submit(read_priority(k),
                         [this, k, job, contents] { read_file(k, *job, std::move(*contents)); });
        } catch (...) {
            fail(*job);
        }
    }

    // The file's contents, or nothing when it cannot be opened (as when a read point fails).
    std::optional<file_contents> load_unless_failing(std::size_t k) {
        if (failure_point_fails(failure_site::read)) return std::nullopt;
        return inputs_.load(k);
    }

    // Its task holds no more than fits into the function object itself, so handing it over
    // allocates nothing.
    void load_and_read_file(file_job& job) {
        const std::size_t k = job.index;
        std::optional<file_contents> contents;
        try {
            allocation_point();
            if (!failure_point_fails(failure_site::read) && !inputs_.in_memory()) {
                contents = inputs_.load_anywhere(k);
            }
        } catch (...) {
            fail(job);
            return;
        }
        read_file(k, job, std::move(contents));
    }

    void read_file(std::size_t k, file_job& job, std::optional<file_contents> contents) {
        try {
            allocation_point();
            job.read = inputs_.read(k, std::move(contents), invocation_name_);
        } catch (...) {
            fail(job);
            return;
        }
        if (!job.read.outcome.readable) {
            finish(job);
            return;
        }
        count_file(k, job);
    }

    // Small configurations are counted right here; large ones in blocks on all workers, each
    // block large enough that clearing and adding its histogram costs little beside it.
    void count_file(std::size_t k, file_job& job) {
        const configuration_columns& columns = job.read.columns;
        std::vector<kind_block> blocks;
        try {
            allocation_point();
            const std::uint64_t cells = static_cast<std::uint64_t>(geometry_.x.N) *
                                        static_cast<std::uint64_t>(geometry_.y.N);
            const std::uint64_t total_pairs = configuration_pair_count(columns);
            const std::uint64_t workers =
                static_cast<std::uint64_t>(std::max(1, pool_.worker_count()));
            std::uint64_t per_block =
                std::max({total_pairs / (4 * workers), std::uint64_t{1} << 18, 16 * cells});
            if (interruptible_) per_block = std::min(per_block, interruptible_block_pairs);
            if (total_pairs > per_block) blocks = split_configuration(columns, per_block);
            if (blocks.size() <= 1) {
                job.estimates = deferred_configuration_columns(columns, geometry_);
            } else {
                job.histograms = empty_histograms(columns, geometry_);
            }
        } catch (...) {
            fail(job);
            return;
        }
        if (blocks.size() <= 1) {
            finish(job);
            return;
        }
        // One extra share held until every block is submitted, so that the job cannot finish
        // early, nor never, whatever the submission does.
        job.blocks_left = blocks.size() + 1;
        std::size_t submitted = 0;
        try {
            for (const kind_block& block : blocks) {
                pool_.submit(count_priority(k),
                             [this, &job, block] { count_one_block(job, block); });
                ++submitted;
            }
        } catch (...) {
            failure_.record_current();
        }
        release_blocks(job, 1 + (blocks.size() - submitted));
    }

    void count_one_block(file_job& job, const kind_block& block) {
        // A block of a run that failed is not counted; it only lets its file finish.
        if (!failure_.failed()) {
            try {
                allocation_point();
                std::vector<std::uint32_t>& scratch =
                    thread_scratch<std::vector<std::uint32_t>, struct block_counts_tag>();
                count_block_cells(job.read.columns, block, geometry_,
                                  kernel_for(selected_kernel_isa()), scratch);
                // Counted outside the lock; only the integer additions are serialised.
                const std::lock_guard<std::mutex> lock(job.merge_mutex);
                add_counts(scratch, histogram_of(job.histograms, block.kind));
            } catch (...) {
                failure_.record_current();
            }
        }
        release_blocks(job, 1);
    }

    void release_blocks(file_job& job, std::size_t count) {
        bool last = false;
        {
            const std::lock_guard<std::mutex> lock(job.merge_mutex);
            job.blocks_left -= count;
            last = job.blocks_left == 0;
        }
        if (!last) return;
        if (!failure_.failed()) {
            try {
                allocation_point();
                job.estimates = deferred_of(estimate_configuration(job.histograms));
            } catch (...) {
                failure_.record_current();
            }
        }
        job.histograms = {};
        finish(job);
    }

    // Hands the estimates of every counted file, from the first one not yet handed over, to the
    // sums: in file order, on whichever worker completes the run of counted files, so that the
    // reporting thread does nothing but print. A job is finished only after this, so it is still
    // in place here; the reporting thread takes it only once it is finished.
    void publish_counted_files(file_job& job) {
        // Only the file that is next to publish takes the lock: a file counted ahead of an
        // earlier one is published by that one. The flag is set before the next file is read,
        // and the publisher stores the next file before it reads the flag (both sequentially
        // consistent), so one of the two sees the other.
        job.counted.store(true);
        if (next_to_publish_.load() != job.index) return;
        const std::lock_guard<std::mutex> lock(publish_mutex_);
        try {
            // The run is handed over in one call, which takes the sums' lock once.
            std::vector<deferred_estimates>& run = publishing_run_;
            run.clear();
            std::size_t next = next_to_publish_.load();
            std::size_t last = next;
            while (next < jobs_.size() && jobs_.get(next) != nullptr && jobs_.get(next)->counted) {
                file_job& counted = *jobs_.get(next);
                if (counted.read.outcome.readable && !failure_.failed()) {
                    allocation_point();
                    if (batches_ != nullptr) note_valid_file(*batches_, next);
                    run.push_back(std::move(counted.estimates));
                    last = next;
                }
                next_to_publish_.store(++next);
            }
            if (!run.empty() && !failure_.failed()) sums_.add(run, read_priority(last));
            run.clear();
        } catch (...) {
            failure_.record_current();
        }
        allow_claims_up_to(next_to_publish_.load() + read_ahead_);
    }

    void finish(file_job& job) {
        job.read.columns = {};
        if (digest_ != nullptr && !failure_.failed() && job.read.outcome.readable) {
            // On this worker, beside the counting: the reporting thread only records it.
            try {
                job.read.outcome.digest =
                    digest_of(job.estimates, job.read.outcome.n_plus, job.read.outcome.n_minus,
                              *digest_, geometry_.x.N, geometry_.y.N);
            } catch (...) {
                failure_.record_current();
            }
        }
        publish_counted_files(job);
        // The reporting thread names the file it waits for before it checks that file, and the
        // file is marked finished before the name is read (both sequentially consistent), so
        // either it sees the file finished or this sees it waiting; no other file takes a lock.
        const std::size_t index = job.index;
        job.finished.store(true);
        if (awaited_.load() != index) return;
        // Taken and released so that a reporting thread between its check and its sleep is
        // asleep now.
        { const std::lock_guard<std::mutex> lock(state_mutex_); }
        file_finished_.notify_one();
    }

    // The run's first failure, on whichever thread: before everything that records it or
    // sleeps until it, so that it outlives them all.
    run_failure failure_;
    // Loaded in file order (load) by the loader alone, or by the reporting thread without one;
    // anywhere (load_anywhere) by the workers.
    configuration_source& inputs_;
    std::string_view invocation_name_;
    mesh_geometry geometry_;
    std::size_t read_ahead_;
    // The run looks for an interruption while it waits: blocks are kept short enough that the
    // workers it then waits for end soon.
    bool interruptible_;

    static constexpr std::size_t no_file = static_cast<std::size_t>(-1);

    std::mutex state_mutex_;
    std::condition_variable file_finished_;
    std::atomic<std::size_t> awaited_{no_file};  // the file the reporting thread sleeps for

    std::mutex publish_mutex_;
    std::atomic<std::size_t> next_to_publish_{0};     // written under publish_mutex_
    std::vector<deferred_estimates> publishing_run_;  // guarded by publish_mutex_

    // Claims: the next file to claim, and the last one that may be claimed now.
    std::atomic<std::size_t> next_claim_{0};
    std::atomic<std::size_t> load_limit_{0};
    std::atomic<bool> stop_claiming_{false};
    bool workers_claim_ = false;  // set before the workers can claim, and never after
    // The reporting thread waits for this many files at a time (see finished_within): two a
    // worker, at least eight, so that it wakes about once while each worker finishes two files.
    std::size_t files_a_wake_up_;

    // The loader's: it waits for a file to load in order (any_file) or for file k to be looked at.
    static constexpr std::size_t any_file = no_file - 1;
    std::mutex load_mutex_;
    std::condition_variable may_load_;
    std::atomic<std::size_t> loader_awaits_{no_file};
    std::atomic<std::size_t> in_order_pending_{0};  // claimed files to load in order, not loaded
    bool stop_loading_ = false;                     // guarded by load_mutex_

    job_slots jobs_;
    // How each file is loaded, known once its claimer has looked at it; kept beside the jobs,
    // since a file's job may be taken by the reporting thread before the loader passes it.
    std::vector<std::atomic<loading>> loading_of_;

    const digest_request* digest_;  // null when the run records no digests
    file_batches* batches_;         // with --groups; noted by the publisher
    // Before the pool, so that the additions still running when the pool stops find them; it
    // only keeps a reference to the pool until then.
    file_order_sums sums_;
    // After the jobs, so that the workers and then the loader are joined before the jobs they
    // work on are destroyed. Either may hold fewer threads than asked for, or none (see
    // work_pool): the files are then claimed, or also counted, on the reporting thread.
    work_pool pool_;
    std::thread loader_;
};

}  // namespace

// Alike in type by their meaning: the cell count and the worker count.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
std::size_t files_read_ahead(std::uint64_t cells, int worker_count) {
    // A file ahead waits as the 16-bit counts of its three maps (the 32-bit counts it is counted
    // into are its worker's, not the file's; the rare file whose counts need more than 16 bits,
    // and waits as its estimate maps, is left out as in the memory estimate). The budget grows
    // with the workers, 8 MiB each and at least 24 MiB, so that a fine mesh still holds more
    // files ahead than there are workers.
    const std::uint64_t workers = static_cast<std::uint64_t>(std::max(worker_count, 1));
    const std::uint64_t read_ahead_bytes = std::max<std::uint64_t>(24, 8 * workers) << 20;
    const std::uint64_t per_file = 3 * sizeof(std::uint16_t) * std::max<std::uint64_t>(cells, 1);
    const std::uint64_t by_memory = read_ahead_bytes / per_file;
    // Up to eight files a worker: on a machine shared with other jobs a worker is now and then
    // descheduled in the middle of a file, and the files behind it keep the others busy
    // meanwhile.
    const std::uint64_t most = 8 * workers;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(by_memory, 2, most));
}

int process_files_in_parallel(configuration_source& inputs, std::string_view invocation_name,
                              const mesh_geometry& geometry, file_totals& totals, int worker_count,
                              console_sink& console) {
    // Buffers of one file are allocated on a worker and freed on this thread. Left to its
    // defaults, the allocator hands freed memory back to the system after every few files, and
    // each return interrupts every core the run uses to flush its address translations; keeping
    // up to this much free memory instead costs little.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    // Each worker's arena grows by this much at a time: every growth changes the protection of
    // the arena's pages under the lock of the whole address space, which the other workers'
    // page faults wait for.
    mallopt(M_TOP_PAD, 16 << 20);
    file_pipeline pipeline(inputs, invocation_name, geometry, totals, worker_count);
    int valid_file_count = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        // Live progress: what is printed so far is shown while the run waits, unless the wait
        // is short (the reporting thread mostly waits a few microseconds for the next file).
        if (!pipeline.finished_within(i, std::chrono::milliseconds(1))) {
            console.show_out();
            // An interruptible run looks for its interruption while it waits.
            if (totals.check_interrupt != nullptr) {
                while (!pipeline.finished_within(i, std::chrono::milliseconds(20))) {
                    check_interrupt(totals);
                }
            }
        }
        const file_outcome outcome = pipeline.take(i);
        const bool valid = print_file_report(outcome, inputs.name(i), i + 1, inputs.size(),
                                             invocation_name, totals, console);
        if (totals.ledger != nullptr) note_file(*totals.ledger, inputs.name(i), outcome, valid);
        if (valid) ++valid_file_count;
    }
    pipeline.wait_until_added();
    return valid_file_count;
}

}  // namespace dislocorr
