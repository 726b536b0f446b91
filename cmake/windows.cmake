# Windows specifics: filled in with the Windows runner.
