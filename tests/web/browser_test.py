#!/usr/bin/python3
"""The operator page in a real browser: Debian's chromium, headless, driven
through chromium-driver by python3-selenium, against kx507-bridge with three
kx507-sim switchers and a mosquitto broker, all on 127.48.200.x.

Logs in; sees every row; clicks B on one row (the simulator switches, the row
shows B); stops a simulator (its row goes offline with the cause); restarts
the bridge (the page reconnects by itself and shows the truth); switches the
language. With --screenshot FILE it also saves the page as a PNG.
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

HOST = "127.48.200.1"
TOKEN = "browser-test-token-0123456789"
BOUND = 30  # seconds: generous, the machine is loaded
SCALE = "0.2"


def free_port(address):
    with socket.socket() as s:
        s.bind((address, 0))
        return s.getsockname()[1]


class Child:
    """A process whose output is collected as it comes."""

    def __init__(self, args, env=None):
        self.args = args
        self.out = ""
        self.lock = threading.Lock()
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     env=env, text=True, bufsize=1)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.out += line

    def output(self):
        with self.lock:
            return self.out

    def wait_for(self, text, since=0):
        until = time.monotonic() + BOUND
        while time.monotonic() < until:
            if text in self.output()[since:]:
                return True
            if self.proc.poll() is not None and text not in self.output()[since:]:
                time.sleep(0.05)
                return text in self.output()[since:]
            time.sleep(0.05)
        return False

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(BOUND)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


def check(condition, what):
    if not condition:
        raise AssertionError(what)
    print("ok -", what, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bridge", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--screenshot", help="save the page there as PNG")
    parser.add_argument("--lang", default="en", help="the browser's language for the screenshot")
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="kx507-browser-")
    children = []
    driver = None
    bridge = None
    try:
        broker_port = free_port(HOST)
        with open(os.path.join(folder, "mosquitto.conf"), "w") as f:
            f.write(f"listener {broker_port} {HOST}\nallow_anonymous true\nlog_dest stdout\n"
                    + ("user root\n" if os.geteuid() == 0 else ""))
        broker = Child(["/usr/bin/stdbuf", "-oL", "/usr/sbin/mosquitto", "-c",
                        os.path.join(folder, "mosquitto.conf")])
        children.append(broker)
        check(broker.wait_for(" running"), "mosquitto runs")

        sims = {}
        for n, sid in enumerate(["hall", "stage", "studio"], start=2):
            sim = Child([args.sim, "--tcp", f"127.48.200.{n}:0", "--verbose"])
            children.append(sim)
            check(sim.wait_for("TCP 127.48.200."), f"simulator {sid} listens")
            port = sim.output().split(f"TCP 127.48.200.{n}:")[1].split()[0]
            sims[sid] = (sim, f"127.48.200.{n}:{port}")

        token_file = os.path.join(folder, "token")
        with open(token_file, "w") as f:
            f.write(TOKEN + "\n")
        os.chmod(token_file, 0o600)
        http_port = free_port(HOST)
        config = os.path.join(folder, "bridge.conf")
        with open(config, "w") as f:
            f.write(f"broker = mqtt://{HOST}:{broker_port}\nbridge-id = browser\n"
                    f"http = {HOST}:{http_port}\nhttp-token-file = {token_file}\n\n")
            for sid, (_, address) in sims.items():
                f.write(f"[device {sid}]\nnet = {address}\n\n")
        env = dict(os.environ, KX507_TIME_SCALE=SCALE)

        def start_bridge():
            b = Child([args.bridge, "--config", config], env=env)
            children.append(b)
            check(b.wait_for("web server on http://"), "the bridge serves HTTP")
            return b

        bridge = start_bridge()

        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for flag in ["--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--window-size=1280,860",
                     f"--user-data-dir={os.path.join(folder, 'chromium')}",
                     f"--lang={args.lang}"]:
            options.add_argument(flag)
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        wait = WebDriverWait(driver, BOUND, poll_frequency=0.1)
        url = f"http://{HOST}:{http_port}/"
        driver.get(url)

        # Log in with the keyboard: the token field has focus, Enter submits.
        wait.until(lambda d: d.find_element(By.ID, "login").is_displayed())
        label = driver.find_element(By.CSS_SELECTOR, "label[for=token]")
        check(label.text != "", "the token field is labelled")
        token = driver.find_element(By.ID, "token")
        check(driver.switch_to.active_element == token, "the token field has the focus")
        token.send_keys("not-the-token" + Keys.ENTER)
        wait.until(lambda d: d.find_element(By.ID, "login-error").text != "")
        check(True, "a wrong token is refused")
        token.send_keys(TOKEN + Keys.ENTER)
        wait.until(lambda d: d.find_element(By.ID, "board").is_displayed())
        check("token" not in driver.current_url, "the token is never in the URL")

        def row(sid):
            return driver.find_element(By.ID, "row-" + sid)

        def online(sid):
            return row(sid).get_attribute("data-online") == "1"

        wait.until(lambda d: all(online(s) for s in sims))
        check(len(driver.find_elements(By.CSS_SELECTOR, "#switchers tbody tr")) == 3,
              "every switcher has its row, each online")
        for button in driver.find_elements(By.CSS_SELECTOR, "#switchers button"):
            if not button.get_attribute("aria-label"):
                raise AssertionError("a path button without a label")
        check(True, "every path button is labelled")
        wait.until(lambda d: d.find_element(By.ID, "health-online").text.startswith("3"))
        check(driver.find_element(By.ID, "health-broker").text == "connected",
              "the health shows the broker connected and 3 of 3 online")

        # Click B on stage: the simulator switches, the row shows B.
        stage_sim = sims["stage"][0]
        since = len(stage_sim.output())
        row("stage").find_element(By.CSS_SELECTOR, "button[data-path=B]").click()
        wait.until(lambda d: row("stage").get_attribute("data-path") == "B")
        check(stage_sim.wait_for("B<->C", since), "the stage simulator switched to B")
        check(row("stage").find_element(By.CSS_SELECTOR, "button[data-path=B]")
              .get_attribute("aria-pressed") == "true", "the stage row shows B")
        check(row("hall").get_attribute("data-path") == "A", "the other rows are untouched")
        wait.until(lambda d: "switched" in d.find_element(By.ID, "command-state").text)
        check(True, "the request's outcome is shown")

        # Keyboard: Tab to hall's B button and press it with the space bar.
        hall_b = row("hall").find_element(By.CSS_SELECTOR, "button[data-path=B]")
        driver.execute_script("arguments[0].focus()", row("hall").find_element(
            By.CSS_SELECTOR, "button[data-path=A]"))
        driver.switch_to.active_element.send_keys(Keys.TAB)
        check(driver.switch_to.active_element == hall_b, "Tab moves from A to B")
        driver.switch_to.active_element.send_keys(Keys.SPACE)
        wait.until(lambda d: row("hall").get_attribute("data-path") == "B")
        check(True, "a button pressed from the keyboard switches")

        # Stop a simulator: its row goes offline with the cause.
        sims["studio"][0].stop()
        wait.until(lambda d: not online("studio"))
        cause = row("studio").find_element(By.CSS_SELECTOR, "td.state .cause").text
        check(cause != "", f"the stopped switcher's row is offline with the cause ({cause})")

        # Restart the bridge: the page notices, reconnects by itself, shows the truth.
        bridge.stop()
        wait.until(lambda d: d.find_element(By.ID, "link-state").get_attribute("data-live") == "0")
        check(True, "the page shows the lost connection")
        bridge = start_bridge()
        wait.until(lambda d: d.find_element(By.ID, "link-state").get_attribute("data-live") == "1")
        check(True, "the page reconnected by itself (no new login)")
        wait.until(lambda d: online("stage") and online("hall"))
        wait.until(lambda d: row("stage").get_attribute("data-path") == "B")
        wait.until(lambda d: not online("studio") and
                   row("studio").find_element(By.CSS_SELECTOR, "td.state .cause").text != "")
        check(True, "after the restart: stage B and online, studio offline with its cause")
        wait.until(lambda d: "web server on" in d.find_element(By.ID, "log").text)
        check(True, "the log tail shows the bridge's lines")

        if args.screenshot:
            driver.execute_script("document.activeElement.blur()")
            time.sleep(1.2)  # the page's own one-second refresh of "last seen"; only for the picture
            driver.save_screenshot(args.screenshot)
            print("screenshot:", args.screenshot)

        # The language switch, and back.
        before = driver.find_element(By.TAG_NAME, "h1").text
        driver.find_element(By.ID, "lang").click()
        wait.until(lambda d: d.find_element(By.TAG_NAME, "h1").text != before)
        heading = driver.find_element(By.TAG_NAME, "h1").text
        check(any("\u4e00" <= c <= "\u9fff" for c in heading + before),
              f"the switch changes the language ({before} -> {heading})")
        driver.find_element(By.ID, "lang").click()
        wait.until(lambda d: d.find_element(By.TAG_NAME, "h1").text == before)
        print("all browser checks passed", flush=True)
        return 0
    except Exception as error:  # the children's output says why
        print("FAILED:", repr(error), flush=True)
        for child in children:
            print("----", " ".join(child.args[:3]), "\n" + child.output()[-3000:])
        return 1
    finally:
        if driver is not None:
            driver.quit()
        for child in reversed(children):
            child.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
