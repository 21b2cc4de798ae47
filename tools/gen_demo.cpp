// The bundled demo: a small board, its hub configuration DEMO.CFG and a
// packet DEMO.QWK from the hub, ready for "lobrax IMPORT DEMO".
//
// Map (doc/DESIGN.md): the fixture builder (lobrax_gen), a tool the tests share.
#include "gen_board.h"

#include <algorithm>

namespace fs = std::filesystem;

gen_board demo_board() {
    gen_board b;
    b.bname = "Lobrax Demo Board";
    b.sname = "Sam Sysop";
    // Conferences 1 and 2 are carried by the DemoNet hub alone: what comes in
    // from it stays here. Conference 3 is the relay conference this board
    // passes on to its other feeds, so messages imported into it go out again.
    b.confs = {
        {"Main Board", 0, "DemoNet"},
        {"Programming", 0, "DemoNet"},
        {"Relay Echo", 1, "OtherNet"},
    };
    b.users = {
        {"Sam Sysop", "Springfield", 100, 12}, {"John Smith", "Shelbyville", 20, 5},
        {"Mary Jones", "Ogdenville", 20, 3},   {"Alex Kim", "North Haverbrook", 10, 1},
        {"Pat Lee", "Capital City", 10, 0},
    };
    b.messages = {
        {1,
         0,
         "01/14/95 09:30",
         "John Smith",
         "All",
         "Hello DemoNet",
         {"Hello everybody on DemoNet!", "", "This board has just joined the network."},
         1},
        {1,
         0,
         "01/14/95 18:05",
         "Mary Jones",
         "John Smith",
         "Re: Hello DemoNet",
         {"Welcome aboard, John.", "Caf\x82 at the meeting on Friday?"},
         1},
        {2,
         0,
         "01/15/95 08:12",
         "Alex Kim",
         "All",
         "Makefile question",
         {"How do I pass CFLAGS through to a sub-make?", "", "Thanks, Alex"},
         1},
        {3,
         0,
         "01/15/95 11:47",
         "John Smith",
         "Relay Sysop",
         "Routing test",
         {"Private note for the relay sysop:", "please check the routing of conference 200."},
         1,
         1},
    };
    return b;
}

gen_hub_cfg demo_cfg(const fs::path &dir) {
    const fs::path abs = fs::absolute(dir).lexically_normal();
    gen_hub_cfg c;
    c.kestal = (abs / "KESTAL").string();
    c.nets = {
        {"Hub Sysop", "DemoNet Hub * +1 555 0100", "Sam Sysop", "Lobrax Demo Board * +1 555 0199"},
        {"Relay Sysop", "OtherNet Relay", "Sam Sysop", "Lobrax Demo Board via OtherNet"},
    };
    // Outside WORK, which each run empties.
    c.bulletin = (abs / "DEMO.RPT").string();
    c.confs = {{1, 101, 0}, {2, 102, 0}, {3, 200, 1}};
    return c;
}

std::vector<qwk_msg> demo_packet() {
    static const char *const names[] = {"Bob Wilson", "CAROL WHITE", "Dave Brown",   "Erin Clark",
                                        "FRANK HALL", "Grace Young", "Henry Walker", "Iris King"};
    static const char *const topics[] = {"Weekend plans", "New modem",   "Re: New modem",
                                         "Door games",    "Sysop notes", "Re: Door games",
                                         "Off topic",     "Net rules"};
    static const int16_t hub_confs[] = {101, 102, 200};

    std::vector<qwk_msg> v;
    for (int i = 0; i < 27; i++) {
        qwk_msg m;
        m.conf = hub_confs[i % 3];
        m.date = "01-16-95";
        int hour = i % 24;
        m.time = (hour < 10 ? "0" : "") + std::to_string(hour) + (i % 2 ? ":15" : ":45");
        m.from = names[i % 8];
        m.to = i % 4 == 0 ? "All" : names[(i + 3) % 8];
        m.subject = topics[i % 8];
        m.lines = {"Message " + std::to_string(i + 1) + " of the demo packet.", "",
                   "Line three of message " + std::to_string(i + 1) + "."};
        v.push_back(m);
    }
    // Code page 437 box drawing and accents.
    v[4].lines.push_back("\xC9\xCD\xCD\xBB na\xA8ve r\x82sum\x82 \xAB\xBB 50\xF8");
    v[4].lines.push_back("\xC8\xCD\xCD\xBC");
    // Already carrying the hub's network tagline.
    v[7].lines.push_back(" \xFE Lobrax: DemoNet Hub * +1 555 0100");

    qwk_msg priv;
    priv.conf = 101;
    priv.status = '*';
    priv.date = "01-16-95";
    priv.time = "21:10";
    priv.from = "Dave Brown";
    priv.to = "John Smith";
    priv.subject = "Private: your account";
    priv.lines = {"John,", "", "your hub account is set up. Password by phone.", "", "Dave"};
    v.push_back(priv);

    qwk_msg unmapped;
    unmapped.conf = 999; // no CONF line maps it
    unmapped.date = "01-16-95";
    unmapped.time = "22:00";
    unmapped.from = "Grace Young";
    unmapped.subject = "Lost conference";
    unmapped.lines = {"This conference is not carried by the demo board."};
    v.push_back(unmapped);

    qwk_msg longm;
    longm.conf = 102;
    longm.date = "01-16-95";
    longm.time = "23:30";
    longm.from = "Henry Walker";
    longm.subject = "Long listing";
    longm.lines = {"A long message follows.", ""};
    std::string wide = "WIDE:";
    while (wide.size() < 200) wide += " " + std::to_string(wide.size());
    longm.lines.push_back(wide);
    for (int i = 1; i <= 120; i++)
        longm.lines.push_back("Line " + std::to_string(i) +
                              ": the quick brown fox jumps over the lazy dog.");
    longm.lines.push_back("End of the long listing.");
    v.push_back(longm);

    qwk_msg foreign;
    foreign.conf = 200;
    foreign.date = "01-17-95";
    foreign.time = "00:05";
    foreign.from = "Iris King";
    foreign.subject = "From another network";
    foreign.lines = {"Greetings from across the gateway.", "", "---",
                     " * Origin: Some Board (1:2/3)"};
    v.push_back(foreign);

    // A hub sends a packet grouped by conference; the unmapped one goes last.
    std::stable_sort(v.begin(), v.end(),
                     [](const qwk_msg &a, const qwk_msg &b) { return a.conf < b.conf; });
    return v;
}

void write_demo(const fs::path &dir) {
    fs::create_directories(dir);
    write_board(dir / "KESTAL", demo_board());
    write_hub_cfg(dir / "DEMO.CFG", demo_cfg(dir));
    // As a hub sends it, with the CONTROL.DAT a QWK reader opens it by.
    std::vector<qwk_msg> packet = demo_packet();
    qwk_control control{"DemoNet Hub", "Springfield", "+1 555 0100", "Hub Sysop, Sysop",
                        "DEMO",        "01-17-1995,00:10:00",      "LOBRAXDM",
                        {{101, "Main Board"}, {102, "Programming"}, {200, "Relay Echo"},
                         {999, "Lost Conf"}}};
    write_zip(dir / "DEMO.QWK", {{"MESSAGES.DAT", qwk_messages_dat(packet, "DemoNet Hub")},
                                 {"CONTROL.DAT", qwk_control_dat(control, packet.size())}});
    // The hub has been set up before the board's local messages were written,
    // so they are new to it and go out with the first export.
    gen_board b = demo_board();
    write_bytes(dir / "DEMO.HGH", std::string(b.confs.size() * 4, '\0'));
}
