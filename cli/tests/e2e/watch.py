"""A running process seen from the outside, through Linux's /proc: its memory and its TCP
connections; and waiting, within a bound, for one of them to become what a test expects."""
import os
import time

# The states of /proc/net/tcp that a connection can be in, by their hexadecimal code.
TCP_STATES = {"01": "ESTABLISHED", "02": "SYN_SENT", "03": "SYN_RECV", "04": "FIN_WAIT1",
              "05": "FIN_WAIT2", "06": "TIME_WAIT", "07": "CLOSE", "08": "CLOSE_WAIT",
              "09": "LAST_ACK", "0A": "LISTEN", "0B": "CLOSING"}


def wait_for(pred, timeout, what):
    deadline = time.monotonic() + timeout
    while not pred():
        assert time.monotonic() < deadline, f"gave up waiting for {what}"
        time.sleep(0.05)


def status_kib(pid):
    """The sizes in /proc/PID/status (VmRSS, VmHWM, RssAnon, ...), in KiB."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            if value.strip().endswith("kB"):
                fields[name] = int(value.split()[0])
    return fields


def memory_kib(pid):
    """(VmRSS, VmHWM) of a process, in KiB: its resident memory now and at its peak."""
    fields = status_kib(pid)
    return fields["VmRSS"], fields["VmHWM"]


def connections_to(pid, port):
    """The states of the TCP connections that process `pid` holds to `port` (on any address),
    one entry per connection, for example ["ESTABLISHED", "CLOSE_WAIT"]."""
    return [state for _, state in local_ports_to(pid, port)]


def local_ports_to(pid, port):
    """(local port, state) of each TCP connection that process `pid` holds to `port`."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue  # closed meanwhile
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    states = []
    with open(f"/proc/{pid}/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            remote_port = int(fields[2].split(":")[1], 16)
            if fields[9] in inodes and remote_port == port:
                states.append((int(fields[1].split(":")[1], 16),
                               TCP_STATES.get(fields[3], fields[3])))
    return states


def listen_queue(port):
    """How many connections wait in the listen queue of the listener on local `port`."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[3] == "0A" and int(fields[1].split(":")[1], 16) == port:
                return int(fields[4].split(":")[1], 16)  # rx_queue: the accept backlog
    raise LookupError(f"no listener on port {port}")
