// What GCC 12 miscompiles in coroutines, case by case (THREADS.md,
// "Coroutines on our two compilers"). `run` builds this with each compiler
// under ASan and runs every case on its own; a case prints "ok" when the
// compiler got it right.
#include <coroutine>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

// The least task that one coroutine can await from another.
template <class T>
struct Task {
  // Every task starts suspended and runs only when awaited or driven by run(); value starts
  // value-initialised and waiter stays null until another coroutine awaits this task.
  struct promise_type {
    T value{};
    std::coroutine_handle<> waiter;
    Task get_return_object() { return Task{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct Final {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
        // Symmetric transfer at the end of the body: control goes straight back to the awaiting
        // coroutine, or, when run() started the task and no waiter was recorded, to
        // noop_coroutine, so the outer resume() returns.
        return h.promise().waiter ? h.promise().waiter : std::noop_coroutine();
      }
      void await_resume() noexcept {}
    };
    Final final_suspend() noexcept { return {}; }
    void return_value(T v) { value = std::move(v); }
    void unhandled_exception() { std::terminate(); }
  };
  explicit Task(std::coroutine_handle<promise_type> h) : h(h) {}
  // The source is left with a null handle, so only the last owner destroys the frame.
  Task(Task&& o) noexcept : h(std::exchange(o.h, {})) {}
  ~Task() {
    if (h) h.destroy();
  }
  bool await_ready() { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> w) {
    // Recording the awaiter before returning h starts the callee by symmetric transfer; its Final
    // awaiter later resumes the awaiter, which reads the value in await_resume while the callee
    // frame is still alive.
    h.promise().waiter = w;
    return h;
  }
  T await_resume() { return std::move(h.promise().value); }
  // One resume is enough here because every nested await hands control on through symmetric
  // transfer and the cases await nothing but these tasks, so the body reaches its final suspend
  // before resume() returns; the frame stays alive until the Task is destroyed.
  T run() {
    h.resume();
    return std::move(h.promise().value);
  }
  std::coroutine_handle<promise_type> h;
};

// Counts its live copies: a destruction too many shows as a negative count.
struct Counted {
  // Every constructor, copy and move alike, adds one and the destructor subtracts one, so a
  // balanced case ends at zero.
  static inline int live = 0;
  Counted() { ++live; }
  Counted(const Counted&) { ++live; }
  Counted(Counted&&) noexcept { ++live; }
  // Assignment leaves the count unchanged, since no object is created or destroyed.
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) noexcept = default;
  ~Counted() { --live; }
};

struct Media {  // an aggregate with members to destroy
  std::string url;
  Counted c;
};
struct Wrapper {  // the same with a constructor
  explicit Wrapper(std::string u) : url(std::move(u)) {}
  std::string url;
  Counted c;
};

// Its size is 40, which is why most cases want 40.
const std::string kLong = "a string long enough to live on the heap";
bool yes = true;
// Only the three condition coroutines add to it, so each of them should run its body exactly once.
int ran = 0;

template <class F>
Task<int> call(F f) {
  co_return f();
}
Task<int> take_media(Media m) { co_return static_cast<int>(m.url.size()); }
Task<int> take_wrapper(Wrapper w) { co_return static_cast<int>(w.url.size()); }
Task<int> take_string(std::string s) { co_return static_cast<int>(s.size()); }
Task<int> take_function(std::function<int()> f) { co_return f(); }
Task<std::string> make_string() { co_return kLong; }
Task<bool> answer(const std::string& s) { co_return !s.empty(); }
std::string url_of(const Media& m) { return m.url; }

// A coroutine whose body declares no variable, with co_await in a condition.
Task<int> condition_no_variable(bool flag) {
  ++ran;
  // answer returns true for the non-empty kLong, so the early return is skipped and the flag
  // chooses 40.
  if (!co_await answer(kLong)) co_return 0;
  co_return flag ? 40 : 0;
}
// The same with a variable anywhere in the body.
Task<int> condition_with_variable(bool flag) {
  ++ran;
  if (auto ok = co_await answer(kLong); !ok) co_return 0;
  co_return flag ? 40 : 0;
}
Task<int> awaited_first(bool flag) {
  ++ran;
  const bool ok = co_await answer(kLong);
  if (!ok) co_return 0;
  co_return flag ? 40 : 0;
}

struct Case {
  const char* name;
  Task<int> (*run)();
  int want;  // the result; every case also wants no Counted alive afterwards
  // Zero for the cases that never reach the condition coroutines.
  int want_ran = 0;
};

// Every lambda captures nothing, so it converts to the plain function pointer in Case::run.
const Case kCases[] = {
    // A lambda's closure is an aggregate of its captures.
    {"lambda copying a shared_ptr, inside co_await",
     []() -> Task<int> {
       auto p = std::make_shared<std::string>(kLong);
       const int n = co_await call([p] { return static_cast<int>(p->size()); });
       // With the closure's copy of p destroyed once, use_count is back to 1, giving 40 + 1 - 1 =
       // 40; a copy leaked or freed twice moves the result.
       co_return n + static_cast<int>(p.use_count()) - 1;
     },
     40},
    {"lambda copying, made into a std::function inside co_await",
     []() -> Task<int> {
       Counted c;
       co_return co_await take_function([c] { return 40; });
     },
     40},
    {"lambda capturing by reference, inside co_await",
     []() -> Task<int> {
       Counted c;
       co_return co_await call([&c] { return 40; });
     },
     40},
    {"lambda copying, named first",
     []() -> Task<int> {
       Counted c;
       auto job = [c] { return 40; };
       co_return co_await call(std::move(job));
     },
     40},
    {"aggregate in braces as an argument, inside co_await",
     []() -> Task<int> {
       co_return co_await take_media(Media{kLong, {}});
     },
     40},
    {"aggregate with designators as an argument, inside co_await",
     []() -> Task<int> { co_return co_await take_media({.url = kLong}); }, 40},
    {"aggregate in braces in a plain call, inside co_await",
     []() -> Task<int> {
       co_return co_await take_string(url_of(Media{kLong, {}}));
     },
     40},
    {"aggregate initialised from co_await",
     []() -> Task<int> {
       // make_string resumes this coroutine with a 40-character string, which becomes the
       // aggregate's first member.
       Media m{co_await make_string(), {}};
       co_return static_cast<int>(m.url.size());
     },
     40},
    {"class with a constructor, in braces, inside co_await",
     []() -> Task<int> { co_return co_await take_wrapper(Wrapper{kLong}); }, 40},
    {"std::optional in braces, inside co_await",
     []() -> Task<int> { co_return co_await take_string(*std::optional<std::string>{kLong}); }, 40},
    {"aggregate named first",
     []() -> Task<int> {
       Media m{kLong, {}};
       co_return co_await take_media(std::move(m));
     },
     40},
    {"?: of a class value around co_await",
     []() -> Task<int> {
       // yes is true, so the awaited string is chosen and the empty temporary is never built.
       std::string s = yes ? co_await make_string() : std::string();
       co_return static_cast<int>(s.size());
     },
     40},
    {"?: of a class value inside co_await",
     []() -> Task<int> { co_return co_await take_string(yes ? kLong : std::string()); }, 40},
    {"?: of lvalues inside co_await",
     []() -> Task<int> {
       const std::string empty;
       co_return co_await take_string(yes ? kLong : empty);
     },
     40},
    {"?: of numbers around co_await",
     []() -> Task<int> {
       // yes is true, so n takes take_string's 40 rather than 0.
       const int n = yes ? co_await take_string(kLong) : 0;
       co_return n;
     },
     40},
    {"co_await in a condition, no variable in the body", []() -> Task<int> { return condition_no_variable(true); }, 40,
     1},
    {"co_await in a condition, a variable declared there", []() -> Task<int> { return condition_with_variable(true); },
     40, 1},
    {"co_await into a variable, then the condition", []() -> Task<int> { return awaited_first(true); }, 40, 1},
};

// With no argument it lists the case names; with a name it runs that case alone and exits 0 when
// right, 1 when wrong, and 2 when no case has that name.
int main(int argc, char** argv) {
  if (argc < 2) {
    for (const auto& c : kCases) std::printf("%s\n", c.name);
    return 0;
  }
  for (const auto& c : kCases) {
    if (std::strcmp(argv[1], c.name) != 0) continue;
    // Resetting both counters makes the checks below cover only this case.
    Counted::live = 0;
    ran = 0;
    // c.run() returns a suspended task and its run() drives it to completion; the temporary Task
    // is destroyed at the end of this statement, so the frame and its Counted members are gone
    // before live is checked.
    const int got = c.run().run();
    const bool right = got == c.want && Counted::live == 0 && ran == c.want_ran;
    std::printf(right ? "ok\n" : "WRONG (result %d, %d alive, %d ran)\n", got, Counted::live, ran);
    return right ? 0 : 1;
  }
  return 2;
}
