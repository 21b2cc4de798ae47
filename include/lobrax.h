// The run driver: the command line, the start-up checks, the work directory,
// dispatch to the import or the export, and the final reset.exe.
//
// Map (doc/DESIGN.md): the driver; it calls the flows and the layers below.
#pragma once

int run_driver(int argc, char **argv);
void delete_files();
