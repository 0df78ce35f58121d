// The board as the process's platform, through its gate, and in real
// time: the models run alongside the program on a thread of the board's,
// and every call of the program into the board takes the board's lock.
#include "board.h"
#include "board_gate.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <signal.h>

#include <vector>

namespace emu {

board::gate &board::installed_gate()
{
    if (!gate_)
        gate_ = std::make_unique<gate>(*this);
    return *gate_;
}

void board::install()
{
    if (installed_)
        return;
    gate &g = installed_gate();
    previous_platform_ = sys::install(&g);
    previous_observer_ = sys::reg_observer;
    sys::reg_observer = &g;
    installed_ = true;
}

void board::uninstall()
{
    if (!installed_)
        return;
    sys::install(previous_platform_);
    sys::reg_observer = previous_observer_;
    installed_ = false;
}

namespace {

// The boards whose models run on a thread of their own, for fork(). Made
// at first use and never destroyed: a board may start its thread from a
// static constructor and stop it from a static destructor.
struct running_list {
    std::mutex lock;
    std::vector<board *> boards;
};

running_list &real_time_boards()
{
    static running_list &list = *new running_list;
    return list;
}

} // namespace

void board::set_real_time(bool on)
{
    std::unique_lock held(*lock_);
    if (on == real_time_)
        return;
    if (on) {
        static std::once_flag fork_handlers;
        std::call_once(fork_handlers, [] { pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
        real_time_ = true;
        wall_origin_ = std::chrono::steady_clock::now();
        virtual_origin_ = now_;
        runner_ = std::make_unique<runner_thread>();
        runner_->thread = std::thread(&board::run_in_real_time, this);
        std::lock_guard listed(real_time_boards().lock);
        real_time_boards().boards.push_back(this);
        return;
    }
    {
        std::lock_guard listed(real_time_boards().lock);
        std::erase(real_time_boards().boards, this);
    }
    if (runner_) {
        {
            std::lock_guard telling(runner_->lock);
            runner_->stop = true;
        }
        runner_->wake.notify_all();
        runner_->thread.join();  // it never waits long for the board's lock
        runner_.reset();
    }
    real_time_ = false;
}

// A fork() copies the board but not its runner thread: the copy is taken
// while no model runs, and the child goes on in real time without a
// runner, catching up at each call, with the runner's remains left alone.
void board::before_fork()
{
    real_time_boards().lock.lock();
    for (board *b : real_time_boards().boards)
        b->lock_->lock();
}

void board::after_fork_in_parent()
{
    for (board *b : real_time_boards().boards)
        b->lock_->unlock();
    real_time_boards().lock.unlock();
}

void board::after_fork_in_child()
{
    for (board *b : real_time_boards().boards) {
        (void)b->runner_.release();
        (void)b->lock_.release();
        b->lock_ = std::make_unique<std::recursive_timed_mutex>();
    }
    real_time_boards().boards.clear();
    real_time_boards().lock.unlock();
}

// The thread that keeps the models up with the wall clock while the
// program computes or sleeps. Signals go to the program's own threads. It
// never waits long for the board's lock: a program may end while holding
// it (a signal handler that exits from inside a call), and the runner must
// still see that it is told to stop.
void board::run_in_real_time()
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
        {
            std::unique_lock idle(runner_->lock);
            if (runner_->wake.wait_for(idle, real_time_tick, [this] { return runner_->stop; }))
                return;
        }
        std::unique_lock held(*lock_, real_time_tick);
        if (held)
            catch_up();
    }
}

void board::catch_up()
{
    if (!real_time_)
        return;
    const auto wall = std::chrono::steady_clock::now() - wall_origin_;
    picos target = virtual_origin_ + std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count() * 1000;
    // A host too slow to emulate in real time would fall further behind at
    // every call, each catching up more than the last: time slips instead,
    // so that no call runs more than a bounded stretch of virtual time.
    if (target - now_ > max_catch_up) {
        virtual_origin_ -= target - now_ - max_catch_up;
        target = now_ + max_catch_up;
    }
    run_until(target);
}

int board::usleep(useconds_t usec)
{
    std::unique_lock held(*lock_);
    if (kernel_->failing(call::usleep, ""))
        return -1;
    if (!real_time_) {
        run_for(options_.call_time + us(usec));
        return 0;
    }
    catch_up();
    const picos end = now_ + us(usec) - virtual_origin_;
    // The driver polls in sleeps of a few microseconds; the kernel's
    // default slack of 50 us on each would slow its pace.
    thread_local const bool precise = prctl(PR_SET_TIMERSLACK, 1000UL) == 0;
    (void)precise;
    held.unlock();
    std::this_thread::sleep_until(wall_origin_ + std::chrono::nanoseconds(end / 1000));
    held.lock();
    catch_up();
    return 0;
}

} // namespace emu
