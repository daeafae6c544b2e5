#!/usr/bin/python3
"""The browser half of history_restore.sh: headless Chromium on the service's history page.

Logs the member in, finds the deleted memo's trash row, saves a picture of the page, checks that a
restore posted without its form token is refused and restores nothing, then restores the memo.
Exits 1 with a line starting "FAIL:" (and a picture and the page's source in OUT) on any fault.
"""
import argparse
import json
import os
import sys

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

PAGE = "/login/history.php"
TITLE = "투보 메모 되살리기"


class Failure(Exception):
    pass


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--base", required=True, help="http://127.0.0.1:PORT")
    p.add_argument("--id", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--key", required=True, help="the key of the memo to restore")
    p.add_argument("--title", required=True, help="its title, as the page must show it")
    p.add_argument("--first-line", required=True, help="the first line of its text")
    p.add_argument("--later-line", required=True, help="a later line, which the trash row must not show")
    p.add_argument("--other-key", required=True, help="another deleted memo, which must stay in the trash")
    p.add_argument("--profile", required=True, help="a fresh folder for the browser's profile")
    p.add_argument("--out", required=True, help="where the pictures and logs go")
    return p.parse_args()


def start_browser(args):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    flags = [
        "--headless=new",
        "--window-size=960,720",
        "--hide-scrollbars",
        "--user-data-dir=" + args.profile,
        # Nothing but the service on loopback: no updates, sync, metrics or first-run pages.
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-extensions",
        "--disable-default-apps",
        "--disable-domain-reliability",
        "--lang=ko-KR",
    ]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")  # Chromium's sandbox refuses to run as root.
    for flag in flags:
        options.add_argument(flag)
    # The performance log carries each response's status, which WebDriver itself never shows.
    options.set_capability("goog:loggingPrefs", {"performance": "ALL"})
    service = Service("/usr/bin/chromedriver", log_path=os.path.join(args.out, "chromedriver.log"))
    return webdriver.Chrome(service=service, options=options)


def document_statuses(driver):
    """(url, status) of every page loaded since the last call, oldest first."""
    out = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message.get("method") != "Network.responseReceived":
            continue
        params = message["params"]
        if params.get("type") == "Document":
            out.append((params["response"]["url"], params["response"]["status"]))
    return out


def expect_status(driver, status, what):
    loaded = document_statuses(driver)
    if not loaded:
        raise Failure(f"{what}: no page was loaded")
    if loaded[-1][1] != status:
        said = driver.find_elements(By.ID, "message")
        raise Failure(
            f"{what}: status {loaded[-1][1]} for {loaded[-1][0]}, expected {status}"
            + (f"; the page says {said[0].text!r}" if said else "")
        )


def body_text(driver):
    return driver.find_element(By.TAG_NAME, "body").text


def trash_rows(driver, key):
    return driver.find_elements(By.CSS_SELECTOR, f"tr#trash-{key}")


def restore_button(driver, key):
    rows = trash_rows(driver, key)
    if not rows:
        raise Failure(f"no trash row for key {key}:\n{body_text(driver)}")
    button = rows[0].find_element(By.CSS_SELECTOR, "button[type=submit]")
    if button.text != "복원":
        raise Failure(f"the trash row's button reads {button.text!r}")
    return rows[0], button


def save_page_picture(driver, path):
    # The whole page and no blank below it, however long it is.
    height = driver.execute_script("return Math.ceil(document.body.getBoundingClientRect().bottom) + 24")
    driver.execute_cdp_cmd(
        "Emulation.setDeviceMetricsOverride",
        {"width": 880, "height": max(int(height), 200), "deviceScaleFactor": 1, "mobile": False},
    )
    driver.save_screenshot(path)
    driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


def run(driver, args):
    wait = WebDriverWait(driver, 10)
    page = args.base + PAGE

    # Logged out: the login form.
    driver.get(page)
    expect_status(driver, 200, "the login page")
    form = driver.find_element(By.CSS_SELECTOR, f'form[action="{PAGE}"]')
    form.find_element(By.NAME, "ID").send_keys(args.id)
    password = form.find_element(By.NAME, "PW")
    if password.get_attribute("type") != "password":
        raise Failure("the password field is not a password input")
    password.send_keys(args.password)
    form.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
    wait.until(lambda d: d.title == TITLE)
    expect_status(driver, 200, "the page after login")
    if args.id not in body_text(driver):
        raise Failure("the page does not name the member")

    # The deleted memo's row: its title and only the first line of its text, read back as Hangul.
    row, _ = restore_button(driver, args.key)
    text = row.text
    for shown in (args.title, args.first_line):
        if shown not in text:
            raise Failure(f"trash row lacks {shown!r}: {text!r}")
    if args.later_line in text:
        raise Failure(f"trash row shows more than the first line: {text!r}")
    if "\ufffd" in text:
        raise Failure(f"trash row has undecodable bytes: {text!r}")
    if not trash_rows(driver, args.other_key):
        raise Failure(f"no trash row for the other deleted memo {args.other_key}")
    save_page_picture(driver, os.path.join(args.out, "history-trash.png"))

    # A restore whose form lost its token is refused, and the memo stays in the trash.
    driver.execute_script(
        "arguments[0].querySelectorAll('input[name=CSRF]').forEach(e => e.remove())",
        row.find_element(By.TAG_NAME, "form"),
    )
    document_statuses(driver)
    restore_button(driver, args.key)[1].click()
    wait.until(lambda d: not d.find_elements(By.CSS_SELECTOR, f"tr#trash-{args.key}"))
    expect_status(driver, 403, "a restore without the form token")
    if "양식이 만료되었습니다" not in body_text(driver):
        raise Failure(f"the refusal does not say why: {body_text(driver)!r}")
    driver.get(page)
    expect_status(driver, 200, "the page again")
    row, button = restore_button(driver, args.key)

    # The real restore: back to the page with a notice, the row gone, the other deleted memo kept.
    button.click()
    wait.until(lambda d: "done=restored" in d.current_url)
    expect_status(driver, 200, "the page after the restore")
    driver.save_screenshot(os.path.join(args.out, "history-restored.png"))
    notices = driver.find_elements(By.CSS_SELECTOR, "#message.notice")
    if not notices or not notices[0].text:
        raise Failure(f"no notice of the restore: {body_text(driver)!r}")
    print("browser: the page says:", notices[0].text)
    if trash_rows(driver, args.key):
        raise Failure("the restored memo is still in the trash")
    if not trash_rows(driver, args.other_key):
        raise Failure("the other deleted memo left the trash")


def main():
    args = parse_args()
    driver = start_browser(args)
    try:
        run(driver, args)
    except (Failure, WebDriverException) as e:
        print(f"FAIL: {e}", file=sys.stderr)
        try:
            driver.save_screenshot(os.path.join(args.out, "browser-failure.png"))
            with open(os.path.join(args.out, "browser-failure.html"), "w", encoding="utf-8") as f:
                f.write(driver.page_source)
        except WebDriverException:
            pass
        return 1
    finally:
        driver.quit()
    print("browser: restored", args.key)
    return 0


if __name__ == "__main__":
    sys.exit(main())
