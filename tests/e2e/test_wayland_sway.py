"""The drop zone on sway (headless, a real wlroots compositor): an overlay-layer surface above
full-screen windows on every workspace, back where it was after a restart, on the output it was
on. Screenshots by grim; the compositor's state from swaymsg."""

import json
import unittest

from harness import INVOKE_JS, HarnessTimeout
from webdriver import WebDriverError
from wayland import FILL, OUTPUT_SIZE, SwayDesktop, centred, zone_rect

CONFIG_DIR = ("home", ".config", "dev.larkgate.lark-gate.app")
STATE_FIELDS = {"width": 100, "height": 100, "prev_x": 0, "prev_y": 0, "maximized": False, "visible": True,
                "decorated": False, "fullscreen": False}


class Sway(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = SwayDesktop("sway")
        cls.addClassCleanup(cls.desktop.close)
        cls.desktop.start()
        cls.fill = cls.desktop.start_fill("fill-1", 1)
        cls.app = None

    def tearDown(self):
        if self.app is not None:
            self.app.stop()
            self.app = None

    # -- helpers ---------------------------------------------------------
    def state_file(self):
        return self.desktop.root.joinpath(*CONFIG_DIR, ".window-state.json")

    def save_place(self, x, y):
        self.desktop.write_home_file((*CONFIG_DIR, ".window-state.json"),
                                     json.dumps({"main": {**STATE_FIELDS, "x": x, "y": y}}, indent=2))

    def start(self, name):
        self.app = self.desktop.start_app(automation=True, name=name)
        self.wd = self.app.attach_webdriver(timeout=30)
        return self.app

    def invoke(self, cmd, args=None):
        got = self.wd.execute_async(INVOKE_JS, cmd, args or {})
        self.assertTrue(got.get("ok"), f"{cmd}: {got}")
        return got["value"]

    def zone_shown_at(self, x, y, output=None, name="shot"):
        """Whether a screenshot shows the zone (not the full-screen fill) at (x, y), with the fill
        around it."""
        shot = self.desktop.shot(name, output)
        inside = shot.share(zone_rect(x + 10, y + 10, 80), FILL)
        beside = shot.share(zone_rect(x - 60, y, 40), FILL) if x >= 60 else shot.share(zone_rect(x + 120, y, 40), FILL)
        return inside < 0.2 and beside > 0.95

    def wait_zone_at(self, x, y, what, output=None):
        try:
            self.desktop.wait_for(lambda: self.zone_shown_at(x, y, output, what.replace(" ", "-")), what,
                                  timeout=20)
        except HarnessTimeout:
            self.fail(f"{what}: the zone is not shown at {x},{y}; see {self.desktop.artefacts}; "
                      f"program stderr: {self.app.proc.stderr_text()[-1500:]}")

    def quit(self):
        try:  # the program may be gone before the script's answer
            self.wd.execute_async("window.__LARK_GATE__.invoke('process_exit', {code: 0}); arguments[0](null);")
        except WebDriverError:
            pass
        self.assertEqual(self.app.wait_exit(15), 0, self.app.proc.stderr_text()[-2000:])
        self.app.stop()
        self.app = None

    # -- tests -----------------------------------------------------------
    def test_a_overlay_above_full_screen_windows_on_every_workspace(self):
        self.start("app")
        x, y = centred()
        self.wait_zone_at(x, y, "the zone centred above the full-screen window")
        self.assertIn("offers the layer shell", self.desktop.log_text())
        self.assertEqual(self.invoke("window_outer_position", {"label": "main"}), {"x": x, "y": y})
        # A layer surface is no window of sway's: nothing of it in the tree, so never tiled or
        # moved to one workspace.
        self.assertNotIn("Lark Gate", [w.get("name") for w in self.desktop.windows()])

        self.desktop.start_fill("fill-2", 2)
        focused = [w for w in self.desktop.swaymsg(kind="get_workspaces") if w["focused"]]
        self.assertEqual([w["name"] for w in focused], ["2"])
        self.wait_zone_at(x, y, "the zone on the second workspace")

    def test_b_place_saved_and_restored_across_a_restart(self):
        self.save_place(200, 150)
        self.start("app-placed")
        self.wait_zone_at(200, 150, "the zone at its saved place")
        self.assertEqual(self.invoke("window_outer_position", {"label": "main"}), {"x": 200, "y": 150})
        self.quit()
        saved = json.loads(self.state_file().read_text())["main"]
        self.assertEqual((saved["x"], saved["y"], saved["width"], saved["height"]), (200, 150, 100, 100))

        self.start("app-again")
        self.wait_zone_at(200, 150, "the zone back at its place after a restart")

    def test_c_a_place_off_every_output_falls_back_to_the_centre(self):
        self.save_place(5000, -4000)
        self.start("app-off-screen")
        x, y = centred()
        self.wait_zone_at(x, y, "the zone centred")
        self.assertTrue(self.app.running())

    def test_d_a_place_on_the_second_output_is_kept_there(self):
        self.desktop.swaymsg("create_output")
        second = self.desktop.wait_for(
            lambda: [o["name"] for o in self.desktop.outputs() if o["name"] != "HEADLESS-1"], "a second output")[0]
        width, height = OUTPUT_SIZE
        self.desktop.swaymsg(f"output {second} resolution {width}x{height} position {width} 0")
        self.desktop.swaymsg(f"focus output {second}")
        self.desktop.start_fill("fill-9", 9)
        # Where it was in the layout: 200 to the right of the second output's left edge.
        self.save_place(width + 200, 150)
        self.start("app-two-outputs")
        self.wait_zone_at(200, 150, "the zone on the second output", output=second)
        self.assertEqual(self.invoke("window_outer_position", {"label": "main"}), {"x": width + 200, "y": 150})

if __name__ == "__main__":
    unittest.main()
