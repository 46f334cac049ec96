#include "driver/file_pipeline.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "config/configuration.hpp"
#include "correlation/estimate.hpp"
#include "correlation/pair_blocks.hpp"
#include "correlation/pair_kernel.hpp"
#include "driver/file_processing.hpp"
#include "driver/work_pool.hpp"

namespace dislocorr {
namespace {

// Histogram memory that files read ahead may hold at once; at least two files are always ahead.
constexpr std::size_t read_ahead_bytes = std::size_t{32} << 20;

struct file_job {
    read_outcome read;
    configuration_histograms histograms;  // of a configuration counted in blocks
    std::mutex merge_mutex;
    std::size_t blocks_left = 0;  // guarded by merge_mutex
    std::exception_ptr failure;   // set before the job is finished
    std::atomic<bool> finished{false};
};

class file_pipeline {
  public:
    file_pipeline(configuration_source& source, std::string_view invocation_name,
                  const mesh_geometry& geometry, const read_options& reading, int worker_count)
        : source_(source),
          files_(source.files()),
          invocation_name_(invocation_name),
          geometry_(geometry),
          reading_(reading),
          worker_count_(worker_count),
          read_ahead_(read_ahead_files(geometry, worker_count)),
          jobs_(make_jobs(files_.size())),
          pool_(worker_count) {
        try {
            loader_ = std::thread([this] { load_in_order(); });
        } catch (const std::system_error&) {
            // Without a loader thread, take() loads each file itself when its turn comes.
        }
    }

    ~file_pipeline() {
        if (!loader_.joinable()) return;
        {
            const std::lock_guard<std::mutex> lock(load_mutex_);
            stop_loading_ = true;
        }
        may_load_.notify_one();
        loader_.join();
    }

    // Waits until file k is read and counted, and hands over its outcome.
    file_outcome take(std::size_t k) {
        if (loader_.joinable()) {
            allow_loading_up_to(k + read_ahead_);
        } else {
            load_and_submit(k);
        }
        // The loader may not have reached file k yet, so the job stays in place until it is
        // finished; after that no other thread touches it.
        file_job* pending = jobs_[k].get();
        const auto is_finished = [&] { return pending->finished.load(std::memory_order_acquire); };
        if (!is_finished()) {
            std::unique_lock<std::mutex> lock(state_mutex_);
            awaiting_ = true;
            file_finished_.wait(lock, is_finished);
            awaiting_ = false;
        }
        const std::unique_ptr<file_job> job = std::move(jobs_[k]);
        if (job->failure) std::rethrow_exception(job->failure);
        return std::move(job->read.outcome);
    }

  private:
    static std::size_t read_ahead_files(const mesh_geometry& geometry, int worker_count) {
        const std::size_t histogram_bytes = 3 * sizeof(std::uint64_t) *
                                            static_cast<std::size_t>(geometry.N_x) *
                                            static_cast<std::size_t>(geometry.N_y);
        const std::size_t by_memory = read_ahead_bytes / std::max<std::size_t>(1, histogram_bytes);
        return std::clamp<std::size_t>(by_memory, 2, 2 * static_cast<std::size_t>(worker_count));
    }

    // Tasks of earlier files sort first.
    static std::uint64_t read_priority(std::size_t k) { return 2 * std::uint64_t{k}; }
    static std::uint64_t count_priority(std::size_t k) { return 2 * std::uint64_t{k} + 1; }

    static std::vector<std::unique_ptr<file_job>> make_jobs(std::size_t count) {
        std::vector<std::unique_ptr<file_job>> jobs(count);
        for (std::unique_ptr<file_job>& job : jobs) job = std::make_unique<file_job>();
        return jobs;
    }

    void allow_loading_up_to(std::size_t last) {
        bool wake = false;
        {
            const std::lock_guard<std::mutex> lock(load_mutex_);
            if (last > load_limit_) {
                load_limit_ = last;
                wake = loader_waiting_;
            }
        }
        if (wake) may_load_.notify_one();
    }

    // Files are opened and read on one thread of their own, one after the other in file order,
    // a bounded number ahead of the reporting: reading a pipe or a file named twice then
    // behaves as in the plain loop, and the reporting thread, the bottleneck of many small
    // files, only prints and adds.
    void load_in_order() {
        for (std::size_t k = 0; k < files_.size(); ++k) {
            {
                std::unique_lock<std::mutex> lock(load_mutex_);
                loader_waiting_ = true;
                may_load_.wait(lock, [&] { return stop_loading_ || k <= load_limit_; });
                loader_waiting_ = false;
                if (stop_loading_) return;
            }
            load_and_submit(k);
        }
    }

    void load_and_submit(std::size_t k) {
        file_job* job = jobs_[k].get();
        try {
            auto contents = std::make_shared<std::optional<file_contents>>(source_.load(k));
            pool_.submit(read_priority(k),
                         [this, k, job, contents] { read_file(k, *job, std::move(*contents)); });
        } catch (...) {
            job->failure = std::current_exception();
            finish(*job);
        }
    }

    void read_file(std::size_t k, file_job& job, std::optional<file_contents> contents) {
        try {
            job.read = read_loaded_file(std::move(contents), files_[k], invocation_name_, reading_);
        } catch (...) {
            job.failure = std::current_exception();
        }
        if (job.failure || !job.read.outcome.readable) {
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
            const std::uint64_t cells = static_cast<std::uint64_t>(geometry_.N_x) *
                                        static_cast<std::uint64_t>(geometry_.N_y);
            const std::uint64_t total_pairs = configuration_pair_count(columns);
            const std::uint64_t workers =
                static_cast<std::uint64_t>(std::max(1, pool_.worker_count()));
            const std::uint64_t per_block =
                std::max({total_pairs / (4 * workers), std::uint64_t{1} << 18, 16 * cells});
            if (total_pairs > per_block) blocks = split_configuration(columns, per_block);
            if (blocks.size() <= 1) {
                job.read.outcome.estimates =
                    estimate_configuration(count_configuration_columns(columns, geometry_));
            } else {
                job.histograms = empty_histograms(columns, geometry_);
            }
        } catch (...) {
            job.failure = std::current_exception();
        }
        if (job.failure || blocks.size() <= 1) {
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
            const std::lock_guard<std::mutex> lock(job.merge_mutex);
            job.failure = std::current_exception();
        }
        release_blocks(job, 1 + (blocks.size() - submitted));
    }

    void count_one_block(file_job& job, const kind_block& block) {
        thread_local std::vector<std::uint32_t> scratch;
        try {
            count_block_cells(job.read.columns, block, geometry_, kernel_for(selected_kernel_isa()),
                              scratch);
            // Counted outside the lock; only the integer additions are serialised.
            const std::lock_guard<std::mutex> lock(job.merge_mutex);
            add_counts(scratch, histogram_of(job.histograms, block.kind));
        } catch (...) {
            const std::lock_guard<std::mutex> lock(job.merge_mutex);
            if (!job.failure) job.failure = std::current_exception();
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
        if (!job.failure) {
            try {
                job.read.outcome.estimates = estimate_configuration(job.histograms);
            } catch (...) {
                job.failure = std::current_exception();
            }
        }
        job.histograms = {};
        finish(job);
    }

    void finish(file_job& job) {
        job.read.columns = {};
        job.finished.store(true, std::memory_order_release);
        // Checked under the lock that take() holds from its own check to its wait, so the wake
        // cannot fall between the two.
        bool awaiting = false;
        {
            const std::lock_guard<std::mutex> lock(state_mutex_);
            awaiting = awaiting_;
        }
        if (awaiting) file_finished_.notify_one();
    }

    configuration_source& source_;  // loaded from on one thread at a time, in file order
    const std::vector<std::string>& files_;
    std::string_view invocation_name_;
    mesh_geometry geometry_;
    read_options reading_;
    int worker_count_;
    std::size_t read_ahead_;

    std::mutex state_mutex_;
    std::condition_variable file_finished_;
    bool awaiting_ = false;  // take() sleeps on file_finished_; guarded by state_mutex_

    std::mutex load_mutex_;
    std::condition_variable may_load_;
    std::size_t load_limit_ = 0;   // the last file the loader may load; guarded by load_mutex_
    bool loader_waiting_ = false;  // guarded by load_mutex_
    bool stop_loading_ = false;    // guarded by load_mutex_

    // Created up front; each is taken by the reporting thread once its file is finished.
    std::vector<std::unique_ptr<file_job>> jobs_;

    // After the jobs, so that the workers and then the loader are joined before the jobs they
    // work on are destroyed. Either may hold fewer threads than asked for, or none (see
    // work_pool): the files are then loaded, or also counted, on the reporting thread.
    work_pool pool_;
    std::thread loader_;
};

}  // namespace

int process_files_in_parallel(configuration_source& source, std::string_view invocation_name,
                              const mesh_geometry& geometry, const read_options& reading,
                              file_totals& totals, int worker_count) {
    const std::vector<std::string>& files = source.files();
    // Buffers of one file are allocated on a worker and freed on this thread. Left to its
    // defaults, the allocator hands freed memory back to the system after every few files, and
    // each return interrupts every core the run uses to flush its address translations; keeping
    // up to this much free memory instead costs little.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    file_pipeline pipeline(source, invocation_name, geometry, reading, worker_count);
    int valid_file_count = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        file_outcome outcome = pipeline.take(i);
        if (report_file_outcome(outcome, files[i], i + 1, files.size(), invocation_name, totals)) {
            ++valid_file_count;
        }
    }
    return valid_file_count;
}

}  // namespace dislocorr
