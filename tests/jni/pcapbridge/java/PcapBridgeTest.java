import java.io.BufferedReader;
import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.CharsetDecoder;
import java.nio.charset.CoderResult;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import tarnwick.ethernet.PcapBridge;
import tarnwick.ethernet.PcapDevice;

/**
 * Exercises libpcapbridge.so from a real JVM (run with -Xcheck:jni).
 *
 * <p>Started by pcapbridge_test, which owns the veth pair and is the peer on its far end. Requests
 * to the peer are lines "@@request" on standard output; each gets one answer line on standard
 * input. Failed checks are printed as "FAIL: ..." lines; the exit code is 0 only when none failed.
 *
 * <p>Modes: {@code wire} (everything on the veth pair); {@code findall <Throwable class> <calls>}
 * (findalldevs against test doubles of the Java classes: the exception it must throw, or "none",
 * and how often addDevice must have run, or -1 when the class does not count).
 */
public final class PcapBridgeTest {
    private static final int ETHERTYPE = 0x88B5; // local experimental: only the tests send it
    private static final BufferedReader peer =
        new BufferedReader(new InputStreamReader(System.in, StandardCharsets.US_ASCII));
    private static int checks;
    private static int failures;

    private static String nearName;
    private static byte[] nearMac;
    private static String farName;
    private static byte[] farMac;
    private static String downName;
    private static final Map<String, byte[]> extraMacs = new HashMap<>(); // opened by name
    private static final List<String> extraNames = new ArrayList<>();
    private static String debugFile;

    public static void main(String[] args) throws Exception {
        switch (args.length > 0 ? args[0] : "") {
            case "wire":
                wire();
                break;
            case "findall":
                findAllAgainstDoubles(args[1], Integer.parseInt(args[2]));
                break;
            default:
                System.out.println("usage: PcapBridgeTest wire | findall <Throwable> <calls>");
                System.exit(2);
        }
        System.out.println("checks " + checks + ", failed " + failures);
        System.exit(failures == 0 ? 0 : 1);
    }

    // ---- checks and the peer ----

    private static void check(boolean ok, String what) {
        checks++;
        if (!ok) {
            failures++;
            System.out.println("FAIL: " + what);
        }
    }

    private static String ask(String request) throws IOException {
        System.out.println("@@" + request);
        System.out.flush();
        String answer = peer.readLine();
        if (answer == null) {
            throw new IOException("the peer went away");
        }
        return answer;
    }

    private static void peerSends(byte[] frame) throws IOException {
        check(ask("send " + hex(frame)).equals("ok"), "the peer sent a frame");
    }

    /** The next test frame the peer receives within timeoutMs, or null. */
    private static byte[] peerReceives(int timeoutMs) throws IOException {
        String answer = ask("recv " + timeoutMs);
        return answer.startsWith("frame ") ? unhex(answer.substring(6)) : null;
    }

    private static String hex(byte[] bytes) {
        StringBuilder s = new StringBuilder();
        for (byte b : bytes) {
            s.append(String.format("%02x", b & 0xFF));
        }
        return s.toString();
    }

    private static byte[] unhex(String text) {
        byte[] out = new byte[text.length() / 2];
        for (int i = 0; i < out.length; i++) {
            out[i] = (byte) Integer.parseInt(text.substring(2 * i, 2 * i + 2), 16);
        }
        return out;
    }

    /**
     * How an interface name (bytes) must come to Java: UTF-8, every byte that is not part of valid
     * UTF-8 as the lone surrogate U+DC00 + byte.
     */
    private static String expectedName(byte[] raw) {
        CharsetDecoder decoder = StandardCharsets.UTF_8.newDecoder()
                                     .onMalformedInput(CodingErrorAction.REPORT)
                                     .onUnmappableCharacter(CodingErrorAction.REPORT);
        ByteBuffer in = ByteBuffer.wrap(raw);
        CharBuffer out = CharBuffer.allocate(raw.length * 2);
        for (;;) {
            CoderResult r = decoder.decode(in, out, true);
            if (r.isUnderflow()) {
                break;
            }
            for (int i = 0; i < r.length(); i++) {
                out.put((char) (0xDC00 + (in.get() & 0xFF)));
            }
        }
        out.flip();
        return out.toString();
    }

    private static byte[] testFrame(int length, int seed) {
        byte[] f = new byte[length];
        new Random(seed).nextBytes(f);
        System.arraycopy(nearMac, 0, f, 0, 6); // to the near end
        f[6] = 0x02; // a locally administered unicast source
        f[12] = (byte) (ETHERTYPE >> 8);
        f[13] = (byte) ETHERTYPE;
        return f;
    }

    private static boolean isTestFrame(byte[] f, int n) {
        return n >= 14 && (f[12] & 0xFF) == (ETHERTYPE >> 8)
            && (f[13] & 0xFF) == (ETHERTYPE & 0xFF);
    }

    /** pcapnext until a test frame comes (other traffic skipped): its length, or 0. */
    private static int nextTestFrame(int handle, byte[] buffer) {
        for (int tries = 0; tries < 20; tries++) {
            int n = PcapBridge.pcapnext(handle, buffer);
            if (n == 0 || isTestFrame(buffer, n)) {
                return n;
            }
            System.out.println("info: skipped a frame of " + n + " bytes");
        }
        return 0;
    }

    private static byte[] filled(int length, int value) {
        byte[] b = new byte[length];
        Arrays.fill(b, (byte) value);
        return b;
    }

    private static int openFiles() {
        String[] fds = new File("/proc/self/fd").list();
        return fds == null ? -1 : fds.length;
    }

    /** Waits until `t` is inside the native method `method` (or fails after 10 s). */
    private static void awaitInNative(Thread t, String method) throws InterruptedException {
        long deadline = System.nanoTime() + 10_000_000_000L;
        while (System.nanoTime() < deadline) {
            StackTraceElement[] stack = t.getStackTrace();
            if (stack.length > 0 && stack[0].isNativeMethod()
                && stack[0].getMethodName().equals(method)) {
                return;
            }
            Thread.sleep(10);
        }
        check(false, t.getName() + " entered " + method);
    }

    /** pcapnext on a thread of its own: its result, or -2 when it has not returned in limitMs. */
    private static int nextWithin(int handle, byte[] buffer, long limitMs)
        throws InterruptedException {
        AtomicInteger got = new AtomicInteger(-2);
        Thread reader = new Thread(() -> got.set(PcapBridge.pcapnext(handle, buffer)), "reader");
        reader.start();
        reader.join(limitMs);
        return reader.isAlive() ? -2 : got.get();
    }

    private static long millisSince(long startNanos) {
        return (System.nanoTime() - startNanos) / 1_000_000;
    }

    // ---- the wire test ----

    private static void wire() throws Exception {
        readSetup();
        listsTheAdapters();
        // Each part opens its own captures and closes them again, so that no
        // capture collects frames another part sends.
        readsTheMacAddress();
        opensNamesThatAreNotAscii();
        receivesFramesByteForByte();
        aWaitingReadTakesTheFrameAtOnce();
        readTimeOutsAreHonoured();
        aZeroTimeOutWaitsForAFrameOrTheClose();
        sendsFramesExactly();
        refusesBadLengths();
        refusesBadHandles();
        closeWhileAnotherThreadReads();
        failedOpensLeaveNothingOpen();
        writesTheDebugOutput();
    }

    private static int openNear(int readTimeoutMs) {
        int h = PcapBridge.pcapopenlive(nearName, 1514, false, readTimeoutMs);
        check(h > 0, "pcapopenlive(" + nearName + ") gives a handle");
        return h;
    }

    private static void readSetup() throws IOException {
        for (String item : ask("setup").split(" ")) {
            String[] kv = item.split("=", 2);
            String[] parts = kv[1].split(":");
            String name = expectedName(unhex(parts[0]));
            switch (kv[0]) {
                case "near":
                    nearName = name;
                    nearMac = unhex(parts[1]);
                    break;
                case "far":
                    farName = name;
                    farMac = unhex(parts[1]);
                    break;
                case "down":
                    downName = name;
                    break;
                case "extra":
                    extraNames.add(name);
                    if (parts.length > 1) {
                        extraMacs.put(name, unhex(parts[1]));
                    }
                    break;
                case "debugfile":
                    debugFile = new String(unhex(parts[0]), StandardCharsets.UTF_8);
                    break;
                default:
                    check(false, "setup item " + item);
            }
        }
    }

    private static void listsTheAdapters() throws IOException {
        // What libpcap lists, in its order, as the peer sees it in this namespace.
        List<String> expected = new ArrayList<>();
        for (String item : ask("devices").split(" ")) {
            String[] parts = item.split(",", 2);
            expected.add(expectedName(unhex(parts[0])) + " | "
                + (parts[1].equals("-") ? null
                                        : new String(unhex(parts[1]), StandardCharsets.UTF_8)));
        }
        for (int round = 0; round < 3; round++) {
            List<PcapDevice> devices = PcapBridge.devices();
            check(devices != null, "findalldevs lists the adapters");
            if (devices == null) {
                return;
            }
            List<String> got = new ArrayList<>();
            Map<String, PcapDevice> byName = new HashMap<>();
            for (PcapDevice d : devices) {
                got.add(d.getName() + " | " + d.getDescription());
                byName.put(d.getName(), d);
            }
            check(got.equals(expected), "findalldevs reports " + expected + ", got " + got);
            List<String> ends = new ArrayList<>(extraNames);
            ends.add(nearName);
            ends.add(downName);
            for (String end : ends) {
                PcapDevice d = byName.get(end);
                check(d != null && d.getDescription() == null,
                    "veth end " + end + " is listed without a description");
            }
            check(!byName.containsKey(farName), "the far end (another namespace) is not listed");
        }
        check(expected.size() > 20, "enough adapters to overflow a leaky local frame");
    }

    private static void readsTheMacAddress() {
        int h = openNear(0);
        byte[] mac = filled(8, 0x55);
        check(PcapBridge.pcapgetmacaddr(h, mac) == 0, "pcapgetmacaddr succeeds");
        check(Arrays.equals(Arrays.copyOf(mac, 6), nearMac),
            "the MAC is the interface's: " + hex(mac));
        check(mac[6] == 0x55 && mac[7] == 0x55, "bytes after the sixth stay untouched");

        byte[] shortArray = filled(5, 0x66);
        check(PcapBridge.pcapgetmacaddr(h, shortArray) == -1, "a 5-byte array gives -1");
        check(Arrays.equals(shortArray, filled(5, 0x66)), "the 5-byte array stays untouched");
        check(PcapBridge.pcapgetmacaddr(h, null) == -1, "a null array gives -1");
        PcapBridge.pcapclose(h);
    }

    private static void opensNamesThatAreNotAscii() {
        for (Map.Entry<String, byte[]> e : extraMacs.entrySet()) {
            int h = PcapBridge.pcapopenlive(e.getKey(), 1514, false, 0);
            check(h > 0,
                "the listed name " + hex(e.getKey().getBytes(StandardCharsets.UTF_16BE))
                    + " opens again");
            byte[] mac = new byte[6];
            check(PcapBridge.pcapgetmacaddr(h, mac) == 0 && Arrays.equals(mac, e.getValue()),
                "and it is the interface of that name");
            PcapBridge.pcapclose(h);
        }
    }

    private static void receivesFramesByteForByte() throws IOException {
        int h = openNear(2000);
        byte[] frame = testFrame(1514, 1);
        peerSends(frame);
        byte[] buffer = new byte[1514];
        check(nextTestFrame(h, buffer) == 1514, "a 1514-byte frame arrives whole");
        check(Arrays.equals(buffer, frame), "byte for byte");

        peerSends(testFrame(1514, 2));
        byte[] small = new byte[60];
        check(nextTestFrame(h, small) == 60, "a 60-byte array takes 60 bytes of a long frame");
        check(Arrays.equals(small, Arrays.copyOf(testFrame(1514, 2), 60)), "its first 60 bytes");

        byte[] shortFrame = testFrame(60, 3);
        peerSends(shortFrame);
        byte[] big = filled(1514, 0x77);
        check(nextTestFrame(h, big) == 60, "a 60-byte frame gives 60");
        check(Arrays.equals(Arrays.copyOf(big, 60), shortFrame)
                && Arrays.equals(Arrays.copyOfRange(big, 60, 1514), filled(1454, 0x77)),
            "the frame is at the start and the rest of the array stays untouched");

        peerSends(testFrame(100, 4));
        check(PcapBridge.pcapnext(h, null) == 0, "pcapnext into a null array gives 0");
        check(PcapBridge.pcapnext(h, new byte[0]) == 0, "pcapnext into an empty array gives 0");
        check(nextTestFrame(h, buffer) == 100
                && Arrays.equals(Arrays.copyOf(buffer, 100), testFrame(100, 4)),
            "and leaves the frame for the next read");
        PcapBridge.pcapclose(h);
    }

    private static void aWaitingReadTakesTheFrameAtOnce() throws Exception {
        int h = openNear(20_000);
        byte[] buffer = new byte[1514];
        AtomicInteger got = new AtomicInteger(-1);
        Thread reader = new Thread(() -> got.set(nextTestFrame(h, buffer)), "reader");
        reader.start();
        awaitInNative(reader, "pcapnext");
        long start = System.nanoTime();
        byte[] frame = testFrame(200, 5);
        peerSends(frame);
        reader.join(10_000);
        check(!reader.isAlive() && got.get() == 200, "the waiting pcapnext returns the frame");
        check(millisSince(start) < 5_000, "at once, not at the end of its 20 s time-out");
        check(Arrays.equals(Arrays.copyOf(buffer, 200), frame), "byte for byte");
        PcapBridge.pcapclose(h);
    }

    private static void readTimeOutsAreHonoured() throws Exception {
        int[][] cases = {{300}, {-5}};
        for (int[] c : cases) {
            int timeout = c[0];
            int h = PcapBridge.pcapopenlive(nearName, 1514, false, timeout);
            check(h > 0, "open with read time-out " + timeout);
            byte[] buffer = filled(60, 0x5A);
            long start = System.nanoTime();
            int n = nextWithin(h, buffer, Math.max(timeout, 0) + 5_000);
            long took = millisSince(start);
            check(n != -2, "time-out " + timeout + ": pcapnext returns");
            check(n == 0, "time-out " + timeout + ": pcapnext without a frame gives 0");
            check(Arrays.equals(buffer, filled(60, 0x5A)), "and leaves the array unchanged");
            check(took >= Math.max(timeout, 0) - 20 && took < Math.max(timeout, 0) + 3_000,
                "time-out " + timeout + " took " + took + " ms");
            if (timeout < 0) {
                // No wait: a frame already there is taken at once.
                byte[] frame = testFrame(80, 6);
                peerSends(frame);
                long deadline = System.nanoTime() + 5_000_000_000L;
                int got = 0;
                while (got == 0 && System.nanoTime() < deadline) {
                    got = nextTestFrame(h, buffer);
                    if (got == 0) {
                        Thread.sleep(10);
                    }
                }
                check(got == 60 && Arrays.equals(buffer, Arrays.copyOf(frame, 60)),
                    "time-out " + timeout + " still delivers frames");
            }
            PcapBridge.pcapclose(h);
        }
    }

    /**
     * A read time-out of 0 means what it means to the capture library: pcapnext waits until a
     * frame comes, here one the peer sends 300 ms after the read started, or until another thread
     * closes the handle.
     */
    private static void aZeroTimeOutWaitsForAFrameOrTheClose() throws Exception {
        int h = openNear(0);
        byte[] buffer = filled(200, 0x5A);
        AtomicInteger got = new AtomicInteger(-1);
        Thread reader = new Thread(() -> got.set(nextTestFrame(h, buffer)), "reader");
        long start = System.nanoTime();
        reader.start();
        awaitInNative(reader, "pcapnext");
        long left = 300 - millisSince(start);
        if (left > 0) {
            Thread.sleep(left);
        }
        check(reader.isAlive(),
            "time-out 0: pcapnext still waits after " + millisSince(start) + " ms");
        byte[] frame = testFrame(120, 8);
        peerSends(frame);
        reader.join(10_000);
        check(!reader.isAlive() && got.get() == 120,
            "time-out 0: the waiting pcapnext returns the frame sent after 300 ms, got "
                + got.get());
        check(Arrays.equals(Arrays.copyOf(buffer, 120), frame), "byte for byte");

        // Another read waits until the close; a stray frame (not the test's)
        // that comes meanwhile is read and skipped.
        byte[] untouched = filled(100, 0x21);
        AtomicInteger closedGot = new AtomicInteger(-1);
        AtomicInteger strays = new AtomicInteger();
        Thread waiter = new Thread(() -> {
            int n;
            while ((n = PcapBridge.pcapnext(h, untouched)) > 0 && !isTestFrame(untouched, n)) {
                strays.incrementAndGet();
            }
            closedGot.set(n);
        }, "waiter");
        waiter.start();
        awaitInNative(waiter, "pcapnext");
        waiter.join(300);
        check(waiter.isAlive(), "time-out 0: a second pcapnext waits too");
        long closing = System.nanoTime();
        PcapBridge.pcapclose(h);
        waiter.join(10_000);
        check(!waiter.isAlive() && closedGot.get() == 0,
            "time-out 0: a close wakes the waiting pcapnext, got " + closedGot.get());
        check(millisSince(closing) < 5_000, "at once");
        if (strays.get() == 0) {
            check(Arrays.equals(untouched, filled(100, 0x21)), "and leaves the array unchanged");
        } else {
            System.out.println("info: skipped " + strays.get() + " frames while waiting");
        }
    }

    private static void sendsFramesExactly() throws IOException {
        int h = openNear(0);
        for (int length : new int[] {60, 1514, 14}) {
            byte[] frame = testFrame(length, 10 + length);
            System.arraycopy(farMac, 0, frame, 0, 6);
            byte[] copy = frame.clone();
            check(PcapBridge.pcapsendpacket(h, frame, length) == 0, "send " + length + " bytes");
            check(Arrays.equals(frame, copy), "pcapsendpacket leaves the array unchanged");
            byte[] seen = peerReceives(2000);
            check(seen != null && Arrays.equals(seen, frame),
                "the peer sees the " + length + "-byte frame exactly");
        }
        byte[] frame = testFrame(300, 20);
        check(PcapBridge.pcapsendpacket(h, frame, 100) == 0, "send the first 100 of 300 bytes");
        byte[] seen = peerReceives(2000);
        check(seen != null && Arrays.equals(seen, Arrays.copyOf(frame, 100)),
            "the peer sees exactly the first 100 bytes");
        PcapBridge.pcapclose(h);
    }

    private static void refusesBadLengths() throws IOException {
        int h = openNear(0);
        byte[] frame = testFrame(60, 30);
        int[] lengths = {-1, 61, 1514, Integer.MAX_VALUE, Integer.MIN_VALUE, 0};
        for (int length : lengths) {
            byte[] copy = frame.clone();
            check(PcapBridge.pcapsendpacket(h, frame, length) == -1,
                "length " + length + " gives -1");
            check(Arrays.equals(frame, copy), "length " + length + ": the array stays unchanged");
        }
        check(PcapBridge.pcapsendpacket(h, null, 0) == -1, "a null frame gives -1");
        check(PcapBridge.pcapsendpacket(h, null, 60) == -1, "a null frame of 60 gives -1");
        check(peerReceives(300) == null, "none of them reached the wire");
        PcapBridge.pcapclose(h);
    }

    private static void refusesBadHandles() throws IOException {
        int h = openNear(2000);
        int closed = PcapBridge.pcapopenlive(nearName, 1514, false, 100);
        check(closed > 0, "open one to close");
        PcapBridge.pcapclose(closed);
        PcapBridge.pcapclose(closed); // twice: harmless
        int next = PcapBridge.pcapopenlive(nearName, 1514, false, 100);
        check(next > 0 && next != closed, "a closed handle is not issued again at once");
        PcapBridge.pcapclose(next);

        int[] handles = {0, -1, 7777, next + 1, Integer.MAX_VALUE, Integer.MIN_VALUE, closed, next};
        for (int bad : handles) {
            byte[] buffer = filled(64, 0x33);
            long start = System.nanoTime();
            check(PcapBridge.pcapnext(bad, buffer) == 0, "pcapnext(" + bad + ") gives 0");
            check(millisSince(start) < 1_000, "pcapnext(" + bad + ") returns at once");
            check(
                Arrays.equals(buffer, filled(64, 0x33)), "pcapnext(" + bad + ") leaves the array");
            byte[] mac = filled(6, 0x44);
            check(
                PcapBridge.pcapgetmacaddr(bad, mac) == -1, "pcapgetmacaddr(" + bad + ") gives -1");
            check(Arrays.equals(mac, filled(6, 0x44)),
                "pcapgetmacaddr(" + bad + ") leaves the array");
            byte[] frame = testFrame(60, 40);
            check(PcapBridge.pcapsendpacket(bad, frame, 60) == -1,
                "pcapsendpacket(" + bad + ") gives -1");
            PcapBridge.pcapclose(bad);
        }
        check(peerReceives(300) == null, "nothing was sent through a bad handle");

        // Closing bad handles closed nothing else.
        byte[] frame = testFrame(70, 41);
        peerSends(frame);
        byte[] buffer = new byte[100];
        check(nextTestFrame(h, buffer) == 70, "the open handle still receives");
        PcapBridge.pcapclose(h);
    }

    private static void closeWhileAnotherThreadReads() throws Exception {
        int h = openNear(30_000);
        byte[] buffer = filled(100, 0x21);
        AtomicInteger got = new AtomicInteger(-1);
        Thread reader = new Thread(() -> got.set(PcapBridge.pcapnext(h, buffer)), "reader");
        reader.start();
        awaitInNative(reader, "pcapnext");
        long start = System.nanoTime();
        PcapBridge.pcapclose(h);
        reader.join(10_000);
        check(!reader.isAlive() && got.get() == 0, "the waiting pcapnext returns 0 on close");
        check(millisSince(start) < 5_000, "at once, not after its 30 s time-out");
        check(Arrays.equals(buffer, filled(100, 0x21)), "and leaves the array unchanged");
        check(PcapBridge.pcapnext(h, buffer) == 0, "the closed handle reads nothing");

        // Many closes racing readers and senders on the same handle.
        int baseline = openFiles();
        Random random = new Random(7);
        for (int round = 0; round < 100; round++) {
            int handle = PcapBridge.pcapopenlive(nearName, 1514, false, 20);
            AtomicBoolean stop = new AtomicBoolean();
            AtomicReference<Throwable> error = new AtomicReference<>();
            List<Thread> threads = new ArrayList<>();
            for (int t = 0; t < 3; t++) {
                final boolean sender = t == 2;
                threads.add(new Thread(() -> {
                    try {
                        byte[] b = testFrame(60, 50);
                        while (!stop.get()) {
                            if (sender) {
                                PcapBridge.pcapsendpacket(handle, b, 60);
                            } else {
                                PcapBridge.pcapnext(handle, b);
                            }
                        }
                    } catch (Throwable e) {
                        error.set(e);
                    }
                }));
            }
            threads.forEach(Thread::start);
            Thread.sleep(random.nextInt(4));
            PcapBridge.pcapclose(handle);
            stop.set(true);
            for (Thread t : threads) {
                t.join(10_000);
                check(!t.isAlive(), "round " + round + ": every thread finished");
            }
            check(error.get() == null, "round " + round + ": " + error.get());
        }
        check(openFiles() == baseline,
            "every raced capture is closed: " + baseline + " files before, " + openFiles()
                + " after");
        peerReceivesEverything();
    }

    /** Lets the peer take what the senders above left on the wire. */
    private static void peerReceivesEverything() throws IOException {
        check(ask("drain").equals("ok"), "the peer drained the wire");
    }

    private static void failedOpensLeaveNothingOpen() {
        String[] bad = {downName, "qjnosuch0", "", "lo\u0000x", null};
        for (String name : bad) { // once first, so the JVM has loaded what the calls need
            PcapBridge.pcapopenlive(name, 1514, false, 100);
        }
        int baseline = openFiles();
        for (int i = 0; i < 20; i++) {
            for (String name : bad) {
                check(PcapBridge.pcapopenlive(name, 1514, false, 100) == 0,
                    "pcapopenlive(" + name + ") fails");
            }
        }
        check(openFiles() == baseline,
            "failed opens leave nothing open: " + baseline + " files before, " + openFiles()
                + " after");

        for (int i = 0; i < 20; i++) {
            int h = PcapBridge.pcapopenlive(nearName, 1514, true, 100);
            check(h > 0, "open " + i);
            PcapBridge.pcapclose(h);
        }
        check(openFiles() == baseline,
            "closed captures leave nothing open: " + baseline + " files before, " + openFiles()
                + " after");
    }

    private static void writesTheDebugOutput() throws IOException {
        String first = "PcapBridgeTest(): caf\u00e9 \u2603 \ud83d\ude00 done\n";
        PcapBridge.debug(first);
        PcapBridge.debug(null);
        PcapBridge.debug("cut\u0000here");
        PcapBridge.debug("lone \ud800 surrogate\n");
        byte[] log = Files.readAllBytes(Paths.get(debugFile));
        ByteArrayOutputStream expected = new ByteArrayOutputStream();
        expected.write(first.getBytes(StandardCharsets.UTF_8));
        // A message without a line end gets one on a file.
        expected.write("cut\n".getBytes(StandardCharsets.UTF_8));
        expected.write("lone \ufffd surrogate\n".getBytes(StandardCharsets.UTF_8));
        byte[] want = expected.toByteArray();
        check(indexOf(log, want) >= 0, "the debug output holds " + hex(want) + ": " + hex(log));
        check(indexOf(log, ("pcapopenlive(qjnosuch0): ").getBytes(StandardCharsets.UTF_8)) >= 0,
            "a failed open is logged");
    }

    private static int indexOf(byte[] haystack, byte[] needle) {
    outer:
        for (int i = 0; i + needle.length <= haystack.length; i++) {
            for (int k = 0; k < needle.length; k++) {
                if (haystack[i + k] != needle[k]) {
                    continue outer;
                }
            }
            return i;
        }
        return -1;
    }

    // ---- findalldevs against test doubles ----

    private static void findAllAgainstDoubles(String expectedThrowable, int expectedCalls)
        throws Exception {
        Throwable thrown = null;
        int result = 0;
        try {
            result = PcapBridge.findalldevs();
        } catch (Throwable t) {
            thrown = t;
        }
        String got = thrown == null ? "none" : thrown.getClass().getName();
        check(got.equals(expectedThrowable),
            "findalldevs throws " + expectedThrowable + ", got " + got + " (" + thrown + ")");
        if (thrown == null) {
            check(result == 0, "findalldevs gives 0");
        }
        if (expectedCalls >= 0) {
            int calls =
                Class.forName("tarnwick.ethernet.PcapBridge").getField("calls").getInt(null);
            check(
                calls == expectedCalls, "addDevice ran " + expectedCalls + " times, ran " + calls);
        }
        // The bridge goes on working after the failure.
        PcapBridge.debug("PcapBridgeTest(): after findalldevs\n");
        check(PcapBridge.pcapnext(0, new byte[1]) == 0, "pcapnext still answers");
    }
}
