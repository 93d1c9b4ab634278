"""What every real-window script needs around its checks: its own Xvfb display and D-Bus session with
temporary folders (the outer run), waiting helpers, and WebKitWebDriver starting the program.

A script calls `run_outer` from its own entry point; that runs the script again with `--inner`
inside the display and session, where the checks run.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

DEADLINE = 60  # seconds; a generous bound that only proves "does not hang"


def _not_yet_errors():
    """What a page that is still changing raises: an element replaced under our feet, one not there
    yet, one laid out but not yet ready for input. Each means "not yet", never "failed"."""
    try:
        from selenium.common.exceptions import (ElementClickInterceptedException, ElementNotInteractableException,
                                                NoSuchElementException, StaleElementReferenceException)
    except ImportError:
        return ()
    return (StaleElementReferenceException, NoSuchElementException, ElementNotInteractableException,
            ElementClickInterceptedException)


def wait_for(what, predicate, timeout=DEADLINE, interval=0.2):
    """Polls `predicate` until it answers something true, at most `timeout` seconds. A page element
    that went stale (or is not there yet) while the predicate looked at it counts as "not yet"."""
    end = time.monotonic() + timeout
    last = None
    not_yet = _not_yet_errors()
    while time.monotonic() < end:
        try:
            last = predicate()
        except not_yet as e:
            last = f"{type(e).__name__}: {str(e).splitlines()[0] if str(e) else ''}"
        else:
            if last:
                return last
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what} (last: {last!r})")


def act(what, action, timeout=DEADLINE, interval=0.2):
    """Does `action` (which finds its elements afresh each time) until it goes through: an element
    replaced or not yet ready while it acted is tried again, up to the deadline."""
    def attempt():
        action()
        return True
    return wait_for(what, attempt, timeout=timeout, interval=interval)


def texts(session, css):
    """The text of every element matching `css`, read in one step inside the page, so no element can
    go stale between finding it and reading it."""
    return session.execute_script(
        "return Array.from(document.querySelectorAll(arguments[0]), e => e.innerText)", css)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def make_pki(directory, names):
    """A certificate authority of the test's own and a server certificate for these DNS names, made
    with openssl in DIRECTORY; answers the paths (CA, certificate, key)."""
    with open(os.path.join(directory, "leaf.ext"), "w") as f:
        f.write("subjectAltName=" + ",".join("DNS:" + n for n in names) + "\n"
                "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run = lambda *cmd: subprocess.run(cmd, cwd=directory, check=True, capture_output=True)
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Tovra E2E CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", "leaf.key", "-out", "leaf.csr", "-subj", "/CN=tovra e2e server")
    run("openssl", "x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "leaf.pem", "-days", "2", "-extfile", "leaf.ext")
    return tuple(os.path.join(directory, n) for n in ("ca.pem", "leaf.pem", "leaf.key"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def running(binary):
    """Whether a process of this program runs (the driver started it, so we have no handle)."""
    target = os.path.realpath(binary)
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.path.realpath(f"/proc/{entry}/exe") == target:
                    return True
            except OSError:
                pass
    return False


# ---------------------------------------------------------------- outer: display and session

def unmount_document_folder(path):
    """The desktop portal may leave its document folder mounted in the run-time folder. Only a
    portal that could mount it needs the FUSE tools, so a machine without them has nothing to undo."""
    with open("/proc/self/mountinfo") as mounts:
        if not any(line.split()[4] == path for line in mounts):
            return
    for tool in (["fusermount3", "-u", "-z"], ["fusermount", "-u", "-z"], ["umount", "-l"]):
        if shutil.which(tool[0]):
            subprocess.call(tool + [path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            return


# The one failure a real-window run is given a second try for: WebKit's web process dying inside
# Mesa's software renderer, which is all Xvfb offers it. That renderer crashes now and then under
# load at one and the same spot (a kernel-log line per crash), whatever the page does; any other
# failure, and a second crash, stand. The kernel logs that crash as a segfault or a general
# protection fault in Mesa's driver file (one file under several names: swrast_dri.so,
# crocus_dri.so…), and at times leaves the name out: a segfault of the compositor or GPU worker
# thread that names no library is the same crash.
RENDERER_CRASH = re.compile(r"(segfault at|general protection fault) .* in \w+_dri\.so\["
                            r"|(eadedCompositor|SkiaGPUWorker)\[\d+\]: segfault at (?!.* in )")


def kernel_log():
    """The kernel's log lines, or None where this user may not read them."""
    try:
        done = subprocess.run(["dmesg"], capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.SubprocessError):
        return None
    return done.stdout.splitlines() if done.returncode == 0 else None


def renderer_crashes(before, after):
    """The software-renderer crash lines of the kernel log `after` that `before` did not hold."""
    if before is None or after is None:
        return []
    seen = set(before)
    return [line for line in after if line not in seen and RENDERER_CRASH.search(line)]


def run_outer(script, inner_args, prefix="tovra-e2e-", root_variable="TOVRA_E2E_ROOT", drop=(),
              python=sys.executable):
    """Runs `python script inner_args --inner` in its own Xvfb display and D-Bus session, with
    temporary data, configuration, cache and run-time folders under one root (named to the inner
    run in `root_variable`); `drop` names more variables of ours that must not reach it.
    Returns the inner run's exit status. A run that failed because the software renderer crashed
    runs once more, from new folders."""
    xvfb = shutil.which("Xvfb")
    check(xvfb, "Xvfb is not installed (scripts/setup.sh installs it)")
    read_fd, write_fd = os.pipe()
    server = subprocess.Popen([xvfb, "-displayfd", str(write_fd), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                              pass_fds=(write_fd,), stderr=subprocess.DEVNULL)
    os.close(write_fd)
    try:
        with os.fdopen(read_fd) as pipe:
            display = pipe.readline().strip()
        check(display, "Xvfb did not report a display")
        for attempt in (1, 2):
            before = kernel_log()
            status = _run_inner(script, inner_args, prefix, root_variable, drop, python, display)
            crashes = renderer_crashes(before, kernel_log()) if status != 0 else []
            if status == 0 or not crashes or attempt == 2:
                return status
            print("WebKit's web process crashed inside Mesa's software renderer; running the checks once more:\n  "
                  + "\n  ".join(crashes), file=sys.stderr, flush=True)
    finally:
        server.terminate()
        server.wait()


def _run_inner(script, inner_args, prefix, root_variable, drop, python, display):
    with tempfile.TemporaryDirectory(prefix=prefix, ignore_cleanup_errors=True) as root:
        env = dict(os.environ)
        for name in ("WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER", "DBUS_SESSION_BUS_ADDRESS",
                     "WAYLAND_DISPLAY") + tuple(drop):
            env.pop(name, None)
        runtime = os.path.join(root, "run")
        os.mkdir(runtime, 0o700)
        env.update({
            "DISPLAY": ":" + display,
            "GDK_BACKEND": "x11",
            "XDG_DATA_HOME": os.path.join(root, "data"),
            "XDG_CONFIG_HOME": os.path.join(root, "config"),
            "XDG_CACHE_HOME": os.path.join(root, "cache"),
            "XDG_RUNTIME_DIR": runtime,
            root_variable: root,
            "NO_AT_BRIDGE": "1",
        })
        inner = [python, os.path.abspath(script)] + list(inner_args) + ["--inner"]
        status = subprocess.call(["dbus-run-session", "--"] + inner, env=env)
        unmount_document_folder(os.path.join(runtime, "doc"))
        return status


# ---------------------------------------------------------------- inner: the program through WebDriver

class Driver:
    """WebKitWebDriver on a free loopback port; each session it opens starts the program.

    The driver's output goes to a temporary file (`output()`) unless `keep_log` is off."""

    def __init__(self, binary, env=None, replace=True, keep_log=True, timeout=DEADLINE):
        self.binary = binary
        self.timeout = timeout
        self.port = free_port()
        self.log = tempfile.TemporaryFile() if keep_log else None
        sink = self.log or subprocess.DEVNULL
        command = ["WebKitWebDriver", f"--port={self.port}"] + (["--replace-on-new-session"] if replace else [])
        self.process = subprocess.Popen(command, env=dict(os.environ, TOVRA_AUTOMATION="1", **(env or {})),
                                        stdout=sink, stderr=sink)
        self.connection = None

    def wait_ready(self, interval=0.2):
        from selenium.webdriver.remote.remote_connection import RemoteConnection
        wait_for("the driver", lambda: listening(self.port), interval=interval)
        self.connection = RemoteConnection(f"http://127.0.0.1:{self.port}")
        self.connection.set_timeout(self.timeout)

    def open_session(self, script_timeout=30, what="the main page", with_api=False, interval=0.2):
        """Starts the program and switches to its main window's page."""
        from selenium import webdriver
        if self.connection is None:
            self.wait_ready()
        options = webdriver.WebKitGTKOptions()
        options.binary_location = self.binary
        options.set_capability("browserName", "Tovra Maps")
        session = webdriver.Remote(command_executor=self.connection, options=options)
        session.set_script_timeout(script_timeout)
        try:
            wait_for(what, lambda: main_page(session) or Looked(getattr(main_page, "seen", [])), interval=interval)
        except SessionGone as e:
            state = "still runs" if running(self.binary) else "has ended"
            raise SessionGone(f"{e}; the program {state}") from None
        if with_api:
            wait_for("the page's API object", lambda: session.execute_script("return !!window.__TOVRA__"))
        return session

    def output(self, last=None):
        if self.log is None:
            return ""
        self.log.seek(0)
        text = self.log.read().decode(errors="replace")
        return text[-last:] if last else text

    def stop(self):
        # What this driver started goes with it, even a program that hangs: it would otherwise
        # outlive the test and count as running in the next one.
        children = subprocess.run(["pgrep", "-P", str(self.process.pid)], capture_output=True, text=True).stdout.split()
        for pid in children:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.process.terminate()
        self.process.wait()


class SessionGone(AssertionError):
    """The driver dropped the session: the program ended or its connection to the driver broke.
    Unlike an element that went stale, this never gets better by waiting."""


class Looked(list):
    """What a look found, false like nothing: a wait that times out shows it."""

    def __bool__(self):
        return False


def main_page(session):
    """Switches to the window showing the program's own index page; its handle, or None. Right
    after a start a window may not answer yet (or be gone already, the splash): not yet."""
    from selenium.common.exceptions import InvalidSessionIdException, WebDriverException
    seen = main_page.seen = []
    try:
        handles = session.window_handles
    except InvalidSessionIdException as e:
        raise SessionGone(f"the driver ended the session: {e.msg!r}") from None
    except WebDriverException as e:
        seen.append(f"no window handles: {type(e).__name__} {e.msg!r}")
        return None
    for handle in handles:
        try:
            session.switch_to.window(handle)
            url = session.current_url
        except WebDriverException as e:
            seen.append(f"{handle}: {type(e).__name__} {e.msg!r}")
            continue
        seen.append(f"{handle}: {url}")
        if url.endswith("/index.html"):
            return handle
    return None


def quit_quietly(session):
    if session is not None:
        try:
            session.quit()
        except Exception:
            pass  # the driver may report the closing window as gone, or the program went with its windows


APPLICATION_ID = "io.tovra.maps.linux"  # the program's single-instance name on the session bus


def name_owned(name=APPLICATION_ID):
    """Whether `name` has an owner on this session bus."""
    import dbus
    return bool(dbus.SessionBus().name_has_owner(name))


def write_stacks(binary):
    """The stacks of every thread of a program that does not end, when gdb is there to read them."""
    for pid in subprocess.run(["pgrep", "-f", binary], capture_output=True, text=True).stdout.split():
        try:
            out = subprocess.run(["gdb", "-p", pid, "-batch", "-ex", "thread apply all bt"], capture_output=True,
                                 text=True, timeout=120).stdout
        except (FileNotFoundError, subprocess.TimeoutExpired):
            return
        sys.stderr.write(f"--- threads of {binary} ({pid}) ---\n{out}")


def end_program(session, binary, what="the program to end with the session"):
    """Ends the session, which ends the program, and waits until no process of it runs and the
    session bus has let go of its single-instance name (a start before that would hand over to the
    instance that is going away)."""
    quit_quietly(session)
    try:
        wait_for(what, lambda: not running(binary))
    except AssertionError:
        write_stacks(binary)
        raise
    wait_for("the session bus to let go of the program's name", lambda: not name_owned())
