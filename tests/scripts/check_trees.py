# What the tests of the repository's checks share: small git trees of a few files, the check run on
# one, and each line-by-line case judged by whether the check names that line.
import os
import shutil
import subprocess
import sys
import tempfile


class Trees:
    def __init__(self, prefix):
        self.prefix = prefix
        self.roots = []

    def make(self, files):
        """A fresh git tree holding `files` ({path: text}); removed by close()."""
        root = tempfile.mkdtemp(prefix=self.prefix)
        self.roots.append(root)
        subprocess.run(["git", "init", "-q", root], check=True)
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        return root

    def close(self):
        for root in self.roots:
            shutil.rmtree(root, ignore_errors=True)


def run(script, root):
    """The check's exit status and what it printed, over the tree at root."""
    r = subprocess.run([sys.executable, script, root], capture_output=True, text=True)
    return r.returncode, r.stdout


def judge_lines(script, trees, cases, extra_files=None):
    """Each (file, line, named) case on a tree of its own, the line second in its file (after
    extra_files): the failures, where the check did not name a line it must or named one it must not."""
    failures = []
    for path, line, named in cases:
        files = dict(extra_files or {})
        files[path] = "int x;\n" + line + "\n"
        code, out = run(script, trees.make(files))
        if named and (code != 1 or f"{path}:2:" not in out):
            failures.append(f"not named: {path}: {line}\n{out}")
        if not named and (code != 0 or out):
            failures.append(f"named falsely: {path}: {line}\n{out}")
    return failures


def finish(name, trees, failures, total):
    """The trees removed, each failure printed and the count of cases as expected: the exit status."""
    trees.close()
    for f in failures:
        print(f)
    print(f"{name}: {total - len(failures)} of {total} cases as expected")
    return 1 if failures else 0
