// The log facility's header of the fixture set: its comments name no source line.
