package android.os;

import java.io.File;

/** Plays the host platform's storage directory query in tests. */
public final class Environment {
  private Environment() {}

  /** The directory the tests expect as the default trace log directory. */
  public static File getExternalStorageDirectory() {
    return new File("/tmp/quorvanta_external_storage");
  }
}
