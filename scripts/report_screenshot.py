#!/usr/bin/env python3
"""The screenshots of the bundled sample's report in docs/: its overview (docs/report_overview.png)
and its reviewers' page (``--page reviewers``: docs/report_reviewers.png).

Builds the sample's store and its report in a temporary folder, opens the
overview in Debian's headless chromium (through chromium-driver and Selenium,
both given by path: nothing is downloaded) and saves the top of the page:

    .venv/bin/python scripts/report_screenshot.py               # writes docs/report_overview.png
    .venv/bin/python scripts/report_screenshot.py --page reviewers   # docs/report_reviewers.png
    .venv/bin/python scripts/report_screenshot.py --out x.png --width 1200 --height 1600
"""

from __future__ import annotations

import argparse
import os
import pathlib
import shutil
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))

BOUNDS = {f"{end}_{dim}": value for dim in ("skill", "teamwork", "aggregate")
          for end, value in (("min", 0.0), ("max", 100.0))}


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    p.add_argument("--page", choices=["overview", "reviewers"], default="overview")
    p.add_argument("--out", type=pathlib.Path, default=None)
    p.add_argument("--width", type=int, default=1000)
    p.add_argument("--height", type=int, default=1300)
    args = p.parse_args(argv)
    if args.out is None:
        args.out = ROOT / "docs" / f"report_{args.page}.png"
    chromium, driver_path = shutil.which("chromium"), shutil.which("chromedriver")
    if not (chromium and driver_path):
        print("report_screenshot: needs Debian's chromium and chromium-driver "
              "(apt-get install chromium chromium-driver)", file=sys.stderr)
        return 1
    import velkor_replay
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    with tempfile.TemporaryDirectory(prefix="velkor-report-shot-") as tmp:
        store = os.path.join(tmp, "sample_scores.sqlite")
        velkor_replay.build(str(ROOT / "data" / "sample_reviews.csv"), store,
                            str(ROOT / "data" / "sample_initial_scores.csv"), bounds=BOUNDS)
        report = pathlib.Path(tmp) / "sample_report"
        velkor_replay.write_report(store, report, names=ROOT / "data" / "sample_names.csv")
        os.environ["SE_OFFLINE"] = "true"
        options = webdriver.ChromeOptions()
        options.binary_location = chromium
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                    "--disable-dev-shm-usage", f"--window-size={args.width},{args.height}"):
            options.add_argument(arg)
        driver = webdriver.Chrome(service=Service(executable_path=driver_path), options=options)
        try:
            if args.page == "overview":
                page = "index.html"
            else:
                from velkor_replay.views.pages.render import Layout

                page = Layout([""]).page("", args.page)
            driver.get((report / page).as_uri())
            args.out.parent.mkdir(parents=True, exist_ok=True)
            driver.save_screenshot(str(args.out))
        finally:
            driver.quit()
    print(f"wrote {args.out}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
