// GoogleTest 1.12 under mingw-w64's win32 thread model, which has no
// std::mutex or std::condition_variable: the one class of gtest-port.h built
// on them, Notification, comes from here instead (GTEST_HAS_NOTIFICATION_).
// Force-included before anything else by tests/CMakeLists.txt, so it includes
// nothing. GoogleTest uses it only in its own threading tests; its Mutex and
// ThreadLocal have Win32 forms of their own.
#ifndef QUILLOU_TESTS_SUPPORT_GTEST_NOTIFICATION_WIN32_H_
#define QUILLOU_TESTS_SUPPORT_GTEST_NOTIFICATION_WIN32_H_

#ifdef __cplusplus
// KERNEL32's Sleep, declared as <windows.h> declares it.
extern "C" __declspec(dllimport) void __stdcall Sleep(
    unsigned long milliseconds);

namespace testing {
namespace internal {

// Lets a controller thread hold back threads it created until it notifies.
class Notification {
 public:
  Notification() : notified_(false) {}
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  void Notify() { __atomic_store_n(&notified_, true, __ATOMIC_SEQ_CST); }

  void WaitForNotification() {
    while (!__atomic_load_n(&notified_, __ATOMIC_SEQ_CST)) Sleep(1);
  }

 private:
  bool notified_;
};

}  // namespace internal
}  // namespace testing
#endif  // __cplusplus

#endif  // QUILLOU_TESTS_SUPPORT_GTEST_NOTIFICATION_WIN32_H_
