package tarnwick.ethernet;

/**
 * Test double of the bridge class: counts the addDevice calls and throws from the one numbered by
 * the system property pcapbridge.test.throwAt (0: never).
 */
public final class PcapBridge {
    static { System.loadLibrary("pcapbridge"); }

    public static int calls;
    private static final int throwAt = Integer.getInteger("pcapbridge.test.throwAt", 0);

    private PcapBridge() {}

    public static native int findalldevs();

    public static native int pcapnext(int handle, byte[] buffer);

    public static native void debug(String text);

    public static void addDevice(PcapDevice device) {
        if (++calls == throwAt) {
            throw new IllegalStateException("addDevice refuses " + device.getName());
        }
    }
}
