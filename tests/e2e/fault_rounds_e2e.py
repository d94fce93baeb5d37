"""Fault rounds: a phone backs up into one archive while the server is killed
(SIGKILL) at random points of its uploads, commits and backup deletions, and
restarted each time.

After every restart the archive must show each backup known to be committed,
reading back byte for byte what was uploaded into it; a backup whose commit (or
deletion) was cut short is either fully there or not there at all; no backup
that was never committed shows as committed. The phone then does what a phone
does after a failed backup: it opens the same backup again and uploads it all
once more, or now and then gives an interrupted differential backup up and
makes a full one instead (what was stored of the differential one must go).

Each round is drawn from a seeded random generator; the seed is printed
(FAULT_ROUNDS_SEED=S and FAULT_ROUNDS=N replay a run; FAULT_ROUNDS_LOG=1
prints each round's plan and kill point), and bench/fault_rounds.py runs the
same rounds many more times (`--rounds N --seed S` replays a run there).
"""
import hashlib
import os
import random
import sys
import threading
import time
import unittest

from phone import Phone, Server, make_token
from support import needs_namespace

ARCHIVE = "F1"
PASSWORD = "fault-rounds"
CONTACTS = "mobile/contacts/local/contacts"
EVENTS = "mobile/calendars/local/calendars/C1/events"
ASSETS = "mobile/photos/P1/assets"


class Fault(AssertionError):
    """What a round found wrong, with what is needed to replay it."""


class Shape:
    """The phone's data: how many contacts and photos a full backup has (ranges
    to draw from), their sizes in bytes, how many calendar events a backup
    imports at once now and then (enough for the server to store the backup
    being written before its commit, so that it outlives a kill) and how
    often, how many committed backups the phone keeps before it deletes the
    oldest, and whether the archive is encrypted (each restart then costs a
    key derivation for the unlock and the next backup)."""

    def __init__(self, contacts=(2, 4), vcard=(60, 1500), photos=(1, 2), photo=(1, 1100000), events=(700, 720),
                 import_chance=0.15, kept=1, encrypted=False):
        self.contacts, self.vcard, self.photos, self.photo = contacts, vcard, photos, photo
        self.events, self.import_chance, self.kept, self.encrypted = events, import_chance, kept, encrypted


def digest(data):
    return hashlib.sha256(data).hexdigest()[:16]


class State:
    """What one backup holds: the device, contacts with their vCards, photos with
    their content, calendar events. Not changed once its plan is drawn."""

    def __init__(self, device, contacts, photos, events):
        self.device = device        # {"id", "displayName"}
        self.contacts = contacts    # id -> (displayName, vcard bytes)
        self.photos = photos        # id -> (fileName, content bytes)
        self.events = events        # id -> title


class Plan:
    """One backup the phone makes: full (a new state) or differential (changes
    over the last committed state), as the list of requests it sends."""

    def __init__(self, number, inherit, state, steps):
        self.number, self.inherit, self.state, self.steps = number, inherit, state, steps


class Rounds:
    """The phone, the server and what is known to be committed."""

    def __init__(self, seed, shape=None, log=None):
        self.seed = seed
        self.random = random.Random(seed)
        self.shape = shape or Shape()
        self.log = log or (lambda text: None)
        self.server = Server()
        self.phone = Phone(self.server.port, token=make_token("fault-phone"))
        self.committed = {}         # slice number -> State
        self.plans = 0
        self.plan = None            # the backup being made (kept until it is committed)
        self.finished = {}          # slice number -> State: commits cut short, not (yet) committed
        self.abandoned = False      # a differential backup was given up and may still be open
        self.round = 0
        self.counts = {"rounds": 0, "committed": 0, "retried": 0, "given up": 0, "deleted": 0, "in-flight commits": 0,
                       "in-flight commits kept": 0, "in-flight deletions": 0, "in-flight deletions done": 0}
        self.restart_seconds = []
        self.kills = {}             # "step kind, mode" -> rounds killed there

    def close(self):
        self.phone.close()
        self.server.close()

    # -- drawing the data --

    def _bytes(self, size):
        return self.random.getrandbits(8 * size).to_bytes(size, "little") if size else b""

    def _vcard(self, name):
        body = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:%s\r\nNOTE:" % name
        size = self.random.randint(*self.shape.vcard)
        note = "".join(self.random.choice("abcdefghijklmnopqrstuvwxyz ") for _ in range(size))
        return (body + note + "\r\nEND:VCARD\r\n").encode()

    def _photo(self):
        low, high = self.shape.photo
        if self.random.random() < 0.5:  # half of them small, half up to a few pieces
            high = min(high, max(low, 1 << 16))
        return self._bytes(self.random.randint(low, high))

    def _new_contacts(self, count):
        contacts = {}
        for _ in range(count):
            self.plans += 1
            key = "K%05d" % self.plans
            name = "Contact %d/%d" % (self.plans, self.random.randint(0, 9999))
            contacts[key] = (name, self._vcard(name))
        return contacts

    def _new_photos(self, count):
        photos = {}
        for _ in range(count):
            self.plans += 1
            key = "X%05d" % self.plans
            photos[key] = ("IMG_%05d.JPG" % self.plans, self._photo())
        return photos

    def _new_events(self, count):
        events = {}
        for index in range(count):
            events["E%05d-%d" % (self.plans, index)] = "Event %d" % self.random.randint(0, 1 << 30)
        return events

    def _event_count(self, held):
        if held < 2000 and self.random.random() < self.shape.import_chance:
            return self.random.randint(*self.shape.events)
        return self.random.randint(0, 4)

    def draw_plan(self, full=False):
        """A full backup when asked, when nothing is committed yet or by
        chance; otherwise a differential one that updates, deletes and adds."""
        self.plans += 1
        number = self.plans
        device = {"id": "dev-1", "displayName": "Phone %d" % number}
        last = self.committed[max(self.committed)] if self.committed else None
        if full or last is None or self.random.random() < 0.35:
            state = State(device, self._new_contacts(self.random.randint(*self.shape.contacts)),
                          self._new_photos(self.random.randint(*self.shape.photos)),
                          self._new_events(self._event_count(0)))
            return Plan(number, False, state, self._full_steps(state))
        contacts, photos = dict(last.contacts), dict(last.photos)
        keys = sorted(contacts)
        self.random.shuffle(keys)
        deleted, updated = keys[:self.random.randint(0, min(2, len(keys)))], keys[2:2 + self.random.randint(0, 2)]
        for key in deleted:
            del contacts[key]
        changes = {}
        for key in updated:
            name = contacts[key][0] + " (changed %d)" % number
            changes[key] = (name, self._vcard(name))
        added = self._new_contacts(self.random.randint(0, 2))
        contacts.update(changes)
        contacts.update(added)
        new_photos = self._new_photos(self.random.randint(0, 1))
        photos.update(new_photos)
        new_events = self._new_events(self._event_count(len(last.events)))
        state = State(device, contacts, photos, dict(last.events, **new_events))
        steps = [("open", True), ("device", device)] + self._event_steps(new_events)
        steps += [("delete contact", key) for key in deleted]
        steps += self._contact_steps(changes, "update") + self._contact_steps(added, None)
        steps += self._photo_steps(new_photos) + [("commit", None)]
        return Plan(number, True, state, steps)

    def _contact_steps(self, contacts, action):
        if not contacts:
            return []
        documents = [{"id": key, "displayName": name, "vcard": {"size": len(vcard)}}
                     for key, (name, vcard) in sorted(contacts.items())]
        steps = [("contacts", (documents, action))]
        return steps + [("vcard", (key, vcard)) for key, (_, vcard) in sorted(contacts.items())]

    def _photo_steps(self, photos):
        steps = []
        for key, (name, content) in sorted(photos.items()):
            steps.append(("asset", {"id": key, "fileName": name, "content": {"size": len(content)}}))
            steps.append(("content", (key, content)))
        return steps

    def _event_steps(self, events):
        if not events:
            return []
        return [("events", [{"id": key, "title": title} for key, title in sorted(events.items())])]

    def _full_steps(self, state):
        steps = [("open", False), ("device", state.device), ("folder", ("mobile/calendars", "local")),
                 ("calendar", {"id": "C1", "title": "Calendar"})] + self._event_steps(state.events)
        steps += [("folder", ("mobile/contacts", "local"))]
        steps += self._contact_steps(state.contacts, None)
        steps += [("folder", ("mobile/photos", "P1"))] + self._photo_steps(state.photos)
        return steps + [("commit", None)]

    # -- running one step --

    def run_step(self, step):
        kind, value = step
        phone = self.phone
        if kind == "open":
            return phone.open_backup(ARCHIVE, incremental=value, inherit=value)
        if kind == "device":
            return phone.post_json(ARCHIVE, "mobile/device", value)
        if kind == "folder":
            return phone.post_json(ARCHIVE, value[0], {"id": value[1]})
        if kind == "calendar":
            return phone.post_json(ARCHIVE, "mobile/calendars/local/calendars", value)
        if kind == "events":
            return phone.post_json(ARCHIVE, EVENTS, value)
        if kind == "contacts":
            documents, action = value
            return phone.post_json(ARCHIVE, CONTACTS, documents, action=action)
        if kind == "delete contact":
            return phone.post_json(ARCHIVE, CONTACTS, {"id": value}, action="delete")
        if kind == "vcard":
            key, vcard = value
            return phone.upload(ARCHIVE, CONTACTS + "/" + key, vcard, content="vcard/body")
        if kind == "asset":
            return phone.post_json(ARCHIVE, ASSETS, value)
        if kind == "content":
            key, content = value
            return phone.upload(ARCHIVE, ASSETS + "/" + key, content)
        if kind == "commit":
            return phone.commit(ARCHIVE)
        if kind == "delete backup":
            return phone.delete_backup(ARCHIVE, value)
        raise ValueError(kind)

    # -- one round --

    def setup(self):
        self.phone.create_archive(ARCHIVE, password=PASSWORD if self.shape.encrypted else None)

    def one_round(self):
        """Half of the time first makes the pending backup again without a
        fault; then draws a kill point in the next backup (and in the deletion
        of the oldest kept backup before it), runs up to there, kills,
        restarts and checks."""
        self.round += 1
        self.counts["rounds"] += 1
        retry = self.plan is not None
        if retry and self.plan.inherit and self.random.random() < 0.25:
            # The phone gives the interrupted differential backup up and makes
            # a full one instead: what was stored of it must go.
            self.log("round %d: backup %d given up for a full backup" % (self.round, self.plan.number))
            self.counts["given up"] += 1
            self.abandoned = True
            self.plan = self.draw_plan(full=True)
            retry = False
        if retry:
            self.counts["retried"] += 1
            if self.random.random() < 0.5:
                self.log("round %d: backup %d made again without a fault" % (self.round, self.plan.number))
                self.run_steps(self.with_deletion(self.plan.steps))
                retry = False
        if self.plan is None:
            self.plan = self.draw_plan()
        steps = self.with_deletion(self.plan.steps)
        # Commits and deletions are the moments that matter most: a third of
        # the rounds stop at one of them.
        final = [i for i, (kind, _) in enumerate(steps) if kind in ("commit", "delete backup")]
        if self.random.random() < 0.35:
            kill_at = self.random.choice(final)
        else:
            kill_at = self.random.randrange(len(steps))
        mode = self.random.choice(("before", "during", "during", "after"))
        # A commit or a deletion syncs the archive: it may take a while.
        delay = self.random.uniform(0, 0.25 if steps[kill_at][0] in ("commit", "delete backup") else 0.03)
        self.log("round %d: backup %d (%s%s), kill %s step %d/%d (%s)%s" % (
            self.round, self.plan.number, "differential" if self.plan.inherit else "full",
            ", retried" if retry else "", mode, kill_at, len(steps), steps[kill_at][0],
            " after %.3f s" % delay if mode == "during" else ""))
        point = "%s %s" % (mode, steps[kill_at][0])
        self.kills[point] = self.kills.get(point, 0) + 1
        opened, in_flight = self.run_steps(steps, kill_at, mode, delay)
        if self.server.program is not None:
            self.server.kill()
        self._restart()
        self.check(opened, in_flight)

    def with_deletion(self, steps):
        """The steps, after the deletion of the oldest backup when the phone
        keeps more than it wants."""
        if len(self.committed) > self.shape.kept:
            return [("delete backup", min(self.committed))] + list(steps)
        return list(steps)

    def run_steps(self, steps, kill_at=None, mode=None, delay=0):
        """Runs the steps, keeping track of what is committed, up to the kill at
        step kill_at: before it is sent, `delay` seconds after it was sent, or
        after its answer. Gives the number of the backup opened and the step in
        flight at the kill (None when there was none)."""
        opened = None
        for index, step in enumerate(steps):
            if index == kill_at and mode == "before":
                break
            if index == kill_at and mode == "during":
                self._run_and_kill(step, delay)
                return opened, step
            answer = self.run_step(step)
            if step[0] == "open":
                opened = answer
                self.abandoned = False  # the new backup discarded it
            elif step[0] == "commit":
                self.committed[opened] = self.plan.state
                self.counts["committed"] += 1
                self.plan = None
            elif step[0] == "delete backup":
                del self.committed[step[1]]
                self.counts["deleted"] += 1
            if index == kill_at:  # mode "after": killed once the answer is in
                break
        return opened, None

    def _run_and_kill(self, step, delay):
        """Sends the step and kills the server `delay` seconds later, whether it
        has answered or not."""
        def send():
            try:
                self.run_step(step)
            except Exception:  # the kill may cut the request short: any outcome
                pass

        thread = threading.Thread(target=send, daemon=True)
        thread.start()
        thread.join(delay)
        self.server.kill()
        thread.join(30)
        if thread.is_alive():
            raise Fault("a request hung after the server was killed (seed %d, round %d)" % (self.seed, self.round))

    def _restart(self):
        begin = time.monotonic()
        try:
            self.server.start()
        except AssertionError as error:
            raise Fault("the server did not restart (seed %d, round %d): %s" % (self.seed, self.round, error))
        self.restart_seconds.append(time.monotonic() - begin)
        self.phone.close()
        self.phone.port = self.server.port
        if self.shape.encrypted:
            self.phone.unlock(ARCHIVE, PASSWORD)

    # -- checks --

    def fail(self, text):
        raise Fault("seed %d, round %d: %s" % (self.seed, self.round, text))

    def check(self, opened, in_flight):
        """The backup list against what is known; every committed backup's content."""
        listed = {backup["id"]: backup["committed"] for backup in self.phone.backups(ARCHIVE, limit=2)}
        kind = in_flight[0] if in_flight else None
        if kind == "delete backup":
            self.counts["in-flight deletions"] += 1
            if in_flight[1] not in listed:
                self.counts["in-flight deletions done"] += 1
                self.counts["deleted"] += 1
                del self.committed[in_flight[1]]
        for number in sorted(self.committed):
            if listed.get(number) is not True:
                self.fail("committed backup %d is listed as %r" % (number, listed.get(number, "absent")))
        if kind == "commit":
            self.counts["in-flight commits"] += 1
        for number, committed in sorted(listed.items()):
            if number in self.committed:
                continue
            if committed:
                if kind == "commit" and number == opened:
                    # The commit was cut short after it took effect.
                    self.counts["in-flight commits kept"] += 1
                    self.committed[number] = self.plan.state
                    self.counts["committed"] += 1
                    self.plan = None
                elif number in self.finished:
                    # A commit cut short between finishing and committing the
                    # backup: a later commit commits it, whole.
                    self.committed[number] = self.finished.pop(number)[1]
                    self.counts["committed"] += 1
                else:
                    self.fail("backup %d shows as committed but was never committed (listed: %r, known: %r)"
                              % (number, listed, sorted(self.committed)))
            elif number not in self.finished and not (self.plan and self.plan.inherit) and \
                    not self.abandoned and not (kind == "commit" and number == opened):
                self.fail("backup %d is listed as open, yet no differential backup is being made (known: %r)"
                          % (number, sorted(self.committed)))
        if kind == "commit" and opened not in self.committed:
            # Cut short before the commit took effect: the backup may stay
            # finished, and a later commit may commit it as it is.
            self.finished[opened] = (self.plan.number, self.plan.state)
        for number, (plan, _) in list(self.finished.items()):
            if number not in listed and (self.plan is None or self.plan.number != plan):
                del self.finished[number]  # discarded when its backup was made again
        for number, state in sorted(self.committed.items()):
            self.check_backup("%s.%d" % (ARCHIVE, number), state)
        if self.committed and all(listed.values()):
            # Without an open backup the latest backup is the last committed
            # one (each backup names its device apart).
            self.check_device(ARCHIVE, self.committed[max(self.committed)])

    def check_device(self, backup, state):
        device = self.phone.get_json(backup, "mobile/device")
        if (device.get("id"), device.get("displayName")) != (state.device["id"], state.device["displayName"]):
            self.fail("%s: device %r, expected %r" % (backup, device, state.device))

    def check_backup(self, backup, state):
        phone = self.phone
        self.check_device(backup, state)
        events = {item["id"]: item.get("title") for item in phone.browse(backup, EVENTS, limit=400)}
        if events != state.events:
            missing, extra = sorted(set(state.events) - set(events)), sorted(set(events) - set(state.events))
            changed = sorted(key for key in set(events) & set(state.events) if events[key] != state.events[key])
            self.fail("%s: %d events, expected %d (missing %s, not expected %s, changed %s)"
                      % (backup, len(events), len(state.events), missing[:5], extra[:5], changed[:5]))
        contacts = {item["id"]: item for item in phone.browse(backup, CONTACTS, limit=5)}
        if sorted(contacts) != sorted(state.contacts):
            self.fail("%s: contacts %s, expected %s" % (backup, sorted(contacts), sorted(state.contacts)))
        for key, (name, vcard) in sorted(state.contacts.items()):
            if contacts[key].get("displayName") != name:
                self.fail("%s: contact %s reads %r, expected the name %r" % (backup, key, contacts[key], name))
            body = phone.read_binary(backup, CONTACTS + "/" + key + "/vcard/body").body
            if body != vcard:
                self.fail("%s: the vCard of %s has %d bytes (%s), expected %d (%s)"
                          % (backup, key, len(body), digest(body), len(vcard), digest(vcard)))
        photos = {item["id"]: item for item in phone.browse(backup, ASSETS, limit=5)}
        if sorted(photos) != sorted(state.photos):
            self.fail("%s: photos %s, expected %s" % (backup, sorted(photos), sorted(state.photos)))
        for key, (name, content) in sorted(state.photos.items()):
            if photos[key].get("fileName") != name:
                self.fail("%s: photo %s reads %r, expected the name %r" % (backup, key, photos[key], name))
            body = phone.read_binary(backup, ASSETS + "/" + key + "/content/body").body
            if body != content:
                self.fail("%s: the content of photo %s has %d bytes (%s), expected %d (%s)"
                          % (backup, key, len(body), digest(body), len(content), digest(content)))

    def finish(self):
        """Ends the rounds: the pending backup is made without a fault, then a
        clean stop and start: every backup is committed and reads back."""
        if self.plan is not None:
            self.run_steps(self.with_deletion(self.plan.steps))
        status = self.server.stop()
        if status != 0:
            self.fail("the server ended with status %d on SIGTERM: %s" % (status, self.server.stopped.stderr))
        self._restart()
        self.check(None, None)
        listed = {backup["id"]: backup["committed"] for backup in self.phone.backups(ARCHIVE)}
        if listed != {number: True for number in self.committed}:
            self.fail("after a clean restart the backups are %r, expected %r" % (listed, sorted(self.committed)))


def run(rounds, seed, shape=None, log=None):
    """Runs `rounds` fault rounds; gives the Rounds (counts, restart times).
    Raises Fault (with the seed and round) at the first fault, also when a
    request the phone makes fails."""
    session = Rounds(seed, shape, log)
    try:
        session.setup()
        for _ in range(rounds):
            session.one_round()
        session.finish()
        return session
    except Fault:
        raise
    except Exception as error:
        raise Fault("seed %d, round %d: %s: %s" % (seed, session.round, type(error).__name__, error)) from error
    finally:
        session.close()


class FaultRoundsTest(unittest.TestCase):
    @needs_namespace
    def test_killed_server_keeps_every_committed_backup_and_no_half_made_one(self):
        seed = int(os.environ.get("FAULT_ROUNDS_SEED", random.SystemRandom().randrange(1 << 32)))
        rounds = int(os.environ.get("FAULT_ROUNDS", "20"))
        print("\nfault rounds: seed %d, %d rounds (replay: FAULT_ROUNDS_SEED=%d)" % (seed, rounds, seed),
              file=sys.stderr, flush=True)
        log = (lambda text: print(text, file=sys.stderr, flush=True)) if os.environ.get("FAULT_ROUNDS_LOG") else None
        # Every check raises Fault, naming the seed and round.
        session = run(rounds, seed, log=log)
        print("fault rounds: %r" % session.counts, file=sys.stderr, flush=True)


if __name__ == "__main__":
    unittest.main()
