#!/usr/bin/env python3
# scripts/check-threads on a small tree: every way of making a thread outside base/tracked_threads.h
# is named with its line, the tracked ways and what only looks like a thread are let through, and
# the tensor pool's own threads pass only while its file answers a refusal.
# Usage: check_threads_test.py CHECK_THREADS_SCRIPT
import sys

from check_trees import Trees, finish, judge_lines, run

# (file, one line of it, whether the check must name it)
CASES = [
    ("app/a.cpp", "std::thread t([] {});", True),
    ("app/a.cpp", "auto t = std::thread(work);", True),
    ("app/a.cpp", "std::jthread j(work);", True),
    ("app/a.cpp", "auto f = std::async(std::launch::async, work);", True),
    ("app/a.cpp", "pthread_create(&t, nullptr, run, nullptr);", True),
    ("app/a.cpp", "GThread* t = g_thread_new(\"x\", run, nullptr);", True),
    ("app/a.cpp", "GThreadPool* p = g_thread_pool_new(run, nullptr, 4, FALSE, nullptr);", True),
    ("app/a.h", "boost::asio::thread_pool pool_;", True),
    ("app/a.cpp", "#pragma omp parallel for", True),
    ("app/a.cpp", "start_tracked_thread([] {});", True),
    ("app/a.cpp", "t.detach();", True),
    ("transcribe/x/b.cpp", "std::vector<std::thread> pool; pool.emplace_back(work);", True),
    ("tensor/src/c.cpp", "std::thread t(work);", True),
    ("shell/d.cpp", "std::optional<std::thread> t; t.emplace(work);", True),
    # Let through: the tracked ways, a moved thread, and words that are no thread.
    ("app/a.cpp", "auto t = try_start_thread(\"x\", work);", False),
    ("app/a.cpp", "std::vector<std::thread> ts; ts.push_back(std::move(*t));", False),
    ("app/a.cpp", "(void)try_start_tracked_thread(\"x\", work);", False),
    ("app/a.cpp", "t->detach();  // checked thread", False),
    ("app/a.cpp", "std::thread::id id = std::this_thread::get_id();", False),
    ("app/a.cpp", "log(\"std::thread(work) in a string\");  // std::async( in a comment", False),
    ("app/a.cpp", "#pragma omp simd", False),
    ("bench/e.cpp", "std::thread t(work);", False),
    ("base/tracked_threads.cpp", "std::thread t(work);", False),
]


def main():
    script = sys.argv[1]
    trees = Trees("check-threads-")
    make_tree = trees.make
    failures = judge_lines(script, trees, CASES)
    # A member container declared in the header is known in the file that fills it.
    root = make_tree({"render/p.h": "std::vector<std::thread> workers_;\n",
                      "render/p.cpp": "void f() {\n  workers_.emplace_back(work);\n}\n"})
    code, out = run(script, root)
    if code != 1 or "render/p.cpp:2:" not in out:
        failures.append(f"a member container filled in place was not named\n{out}")
    # The tensor pool's own threads: allowed while the refusal is caught where they are made.
    pool = "tensor/src/threadpool.cpp"
    root = make_tree({pool: "try {\n  t = std::thread(work);\n} catch (const std::system_error&) {\n}\n"})
    code, out = run(script, root)
    if code != 0:
        failures.append(f"the tensor pool that answers a refusal was named\n{out}")
    root = make_tree({pool: "t = std::thread(work);\n"})
    code, out = run(script, root)
    if code != 1 or pool not in out:
        failures.append(f"a tensor pool that does not answer a refusal was let through\n{out}")
    return finish("check_threads_test", trees, failures, len(CASES) + 3)


if __name__ == "__main__":
    sys.exit(main())
