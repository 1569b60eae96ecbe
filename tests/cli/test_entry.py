import os

from clitest import CliTest, run

HELP = (
    "halvorin-cli info FILE                       audio file or .brakel summary\n"
    "halvorin-cli convert IN OUT [--bit-depth 16|24|32f] [--rate HZ] [--normalize]\n"
    "halvorin-cli run [--in S.brakel | --demo] [--cmd ID[=JSON]]\u2026 [--bounce OUT] [--start T --end T] "
    "[--save S.brakel] [--inspect]\n"
    "halvorin-cli script FILE [--in S | --demo] [--save S] [--bounce OUT]   (one `ID JSON` per line)\n"
    "halvorin-cli commands [FILTER]               list commands\n"
    "halvorin-cli describe ID                     one command's details\n"
    "halvorin-cli app [--port P] METHOD [JSON]     call a running app's control channel\n"
    "halvorin-cli mcp [--connect PORT] [--demo]    MCP server on stdio\n"
    "halvorin-cli parity [--write PATH]            parity report (markdown)\n"
    "halvorin-cli plugins                          list built-in plugins\n"
)


class EntryTest(CliTest):
    def test_no_arguments_prints_usage_line_and_fails(self):
        r = run()
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(
            r.stderr.decode(),
            "usage: halvorin-cli <info|convert|run|script|commands|describe|app|mcp|parity|plugins> \u2026  (see --help)\n",
        )

    def test_version_words(self):
        for word in ["--version", "-V", "version"]:
            r = run(word)
            self.assertEqual((r.returncode, r.stdout), (0, b"Halvorin CLI 0.6.0\n"), word)

    def test_help_words_print_the_usage_block(self):
        for word in ["--help", "-h", "help"]:
            r = run(word)
            self.assertEqual(r.returncode, 0)
            self.assertEqual(r.stdout.decode(), HELP)
        self.assertEqual(len(HELP.splitlines()), 10)

    def test_unknown_subcommands_are_case_sensitive(self):
        for word in ["VERSION", "bogus", ""]:
            r = run(word)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stderr.decode(), f"halvorin-cli: unknown subcommand `{word}`\n")

    def test_mistyped_options_missing_values_and_stray_words_are_usage_errors(self):
        src = self.path("a.wav")
        with open(src, "wb") as f:
            f.write(b"not read")
        out = self.path("out.wav")
        cases = [
            (["run", "--demo", "--bouce", out], "run: unknown option `--bouce`"),
            (["run", "--cmd"], "run: option `--cmd` needs a value"),
            (["run", "--in"], "run: option `--in` needs a value"),
            (["run", "--demo", "--save"], "run: option `--save` needs a value"),
            (["run", "--demo", "stray", "--bounce", out], "run: unexpected argument `stray`"),
            (["script", src, "extra"], "script: unexpected argument `extra`"),
            (["script", src, "--keepgoing"], "script: unknown option `--keepgoing`"),
            (["convert", src, out, "--bitdepth", "16"], "convert: unknown option `--bitdepth`"),
            (["convert", src, out, "--bit-depth", "8"], "convert: invalid value `8` for `--bit-depth`"),
            (["convert", src, out, "--rate", "abc"], "convert: invalid value `abc` for `--rate`"),
            (["convert", src, out, "x.wav"], "convert: unexpected argument `x.wav`"),
            (["info", src, "more"], "info: unexpected argument `more`"),
            (["commands", "track.", "ignored"], "commands: unexpected argument `ignored`"),
            (["mcp", "--connnect", "1"], "mcp: unknown option `--connnect`"),
            (["parity", "--write"], "parity: option `--write` needs a value"),
            (["plugins", "-v"], "plugins: unknown option `-v`"),
            (["run", "--" + "x" * 500], "run: unknown option `--" + "x" * 98 + "\u2026`"),
        ]
        lines = HELP.splitlines()
        for args, problem in cases:
            with self.subTest(args=args[:4]):
                r = run(*args)
                synopsis = next(l for l in lines if l.startswith("halvorin-cli " + args[0] + " ")).split("  ")[0]
                self.assertEqual((r.returncode, r.stdout), (2, b""))
                self.assertEqual(r.stderr.decode(), f"halvorin-cli: {problem} (usage: {synopsis})\n")
        self.assertEqual(sorted(os.listdir(self.tmp)), ["a.wav"])

    def test_words_and_options_may_come_in_any_order(self):
        script = self.path("s.txt")
        with open(script, "w") as f:
            f.write("track.new\n")
        r = run("script", "--demo", script, "--keep-going")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith(b"track.new: "), r.stdout)

    def test_double_dash_ends_the_options_so_files_may_start_with_a_dash(self):
        import subprocess
        from clitest import CLI

        def here(*args):
            return subprocess.run([CLI, *args], capture_output=True, timeout=120, cwd=self.tmp)

        subprocess.run(["sox", "-n", "-r", "48000", "-c", "1", "-b", "16", self.path("-x.wav"), "synth", "0.05",
                        "sine", "440"], check=True)
        self.write("-s.txt", "track.new {\"name\": \"-lead\"}\n")
        # Without "--" the name reads as an option, as it always has.
        r = here("info", "-x.wav")
        self.assertEqual(r.returncode, 2)
        self.assertIn("info: unknown option `-x.wav`", r.stderr.decode())
        r = here("info", "--", "-x.wav")
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertIn(b"48000", r.stdout)
        r = here("convert", "--bit-depth", "24", "--", "-x.wav", "-y.flac")
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertTrue(os.path.isfile(self.path("-y.flac")))
        r = here("script", "--demo", "--", "-s.txt")
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertTrue(r.stdout.startswith(b"track.new: "), r.stdout)
        # After "--" even an option's name is a word: a second word too many for `info`.
        r = here("info", "--", "-x.wav", "--demo")
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr.decode(),
                         "halvorin-cli: info: unexpected argument `--demo` (usage: halvorin-cli info FILE)\n")
        # An option's value was always taken whatever it is.
        r = here("run", "--demo", "--bounce", "-mix.wav", "--start", "0", "--end", "0.1")
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertTrue(os.path.isfile(self.path("-mix.wav")))
