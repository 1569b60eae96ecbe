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
