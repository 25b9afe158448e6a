// Every command the native side answers for the pages, by name: the arguments it reads and what
// it answers. Only types: nothing here reaches the bundle.
import type { Decision, Origin } from "./decision";
import type { Channel } from "./bridge";
import type { RecentLink, RecentVia } from "./recent";

/** A channel as a command takes it: the native side sees only its id; the page reads its messages. */
type Handler = Pick<Channel, "id" | "toJSON">;

/** Arguments of a command that reads none. */
type None = Record<string, never>;
type Command<Args, Answer> = { args: Args; answer: Answer };

/** Who a call or a handle acts on: a window of this program, by its label. */
type Window = { label: string };

export interface Position {
  x: number;
  y: number;
}
export interface Size {
  width: number;
  height: number;
}
export interface Monitor {
  name: string;
  size: Size;
  position: Position;
  workArea: { position: Position; size: Size };
  scaleFactor: number;
}

/** A window to create; what is left out comes from the program's window defaults. */
export interface WindowOptions {
  label?: string;
  url?: string;
  title?: string;
  /** 1 to 32767 pixels. */
  width?: number;
  height?: number;
  center?: boolean;
  resizable?: boolean;
  maximizable?: boolean;
  minimizable?: boolean;
  closable?: boolean;
  fullscreen?: boolean;
  maximized?: boolean;
  focus?: boolean;
  visible?: boolean;
  decorations?: boolean;
  transparent?: boolean;
  alwaysOnTop?: boolean;
  alwaysOnBottom?: boolean;
  visibleOnAllWorkspaces?: boolean;
  contentProtected?: boolean;
  skipTaskbar?: boolean;
  dragDropEnabled?: boolean;
}

/** Audio 1 … Template 23; 13 is the application configuration directory. */
export type DirectoryKind =
  1 | 2 | 3 | 4 | 5 | 6 | 7 | 8 | 9 | 10 | 11 | 12 | 13 | 14 | 15 | 16 | 17 | 18 | 19 | 20 | 21 | 22 | 23;

/** A window label, or any window. */
export type EventTarget = string | { label: string; kind?: string } | { kind: "Any" };
/** What a listener's channel carries for each emitted event. */
export interface EventMessage<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type MenuKind = "Menu" | "MenuItem" | "Predefined" | "Submenu" | "Check" | "Icon";
/** How a page names a menu object it was lent: its resource id and its kind. */
export type MenuHandle = [rid: number, kind: MenuKind];
/** What menu_create and tray_create answer: the resource id and the object's id. */
export type Created = [rid: number, id: string];
/** What an entry's channel gets for a click; entries without a channel of their own use their menu's. */
export interface MenuClick {
  id: string;
}
/** An entry made in place, inside a menu's `items`; its kind follows from its keys. */
export type MenuEntry =
  | MenuHandle
  | { id?: string; text: string; enabled?: boolean; accelerator?: string; handler?: Handler }
  | { id?: string; text: string; enabled?: boolean; accelerator?: string; checked: boolean; handler?: Handler }
  | { id?: string; text: string; enabled?: boolean; items: MenuEntry[] }
  | { id?: string; text?: string; enabled?: boolean; item: PredefinedItem };
/** Only these two exist on Linux; an object names the item by its one key. */
export type PredefinedItem = "Separator" | "Quit" | Record<string, unknown>;
export interface MenuOptions {
  id?: string;
  enabled?: boolean;
  /** Required for MenuItem, Check and Submenu. */
  text?: string;
  checked?: boolean;
  accelerator?: string;
  /** Predefined only. */
  item?: PredefinedItem;
  /** Menu and Submenu only: handles, or entries made in place. */
  items?: MenuEntry[] | MenuHandle;
}
type MenuObject = { rid: number; kind: MenuKind };

export interface TrayOptions {
  id?: string;
  /** An image's resource id. */
  icon?: number | null;
  menu?: MenuHandle | null;
  iconAsTemplate?: boolean;
  menuOnLeftClick?: boolean;
  title?: string;
  tooltip?: string;
  /** Inside the program's own folders. */
  tempDirPath?: string;
}

/** Values bound to a statement's placeholders, in order. */
export type SqlValue = string | number | boolean | null | SqlValue[] | { [key: string]: SqlValue };
/** A result row: column name to value. */
export type Row = Record<string, unknown>;

/** Trace 1 to Error 5. */
export type LogLevel = 1 | 2 | 3 | 4 | 5;

export interface ShellOptions {
  cwd?: string;
  /** Null: the program starts with an empty environment. */
  env?: Record<string, string> | null;
  /** "raw" answers bytes; otherwise the output is decoded as this encoding (UTF-8 when left out). */
  encoding?: string;
}
export interface ShellOutput {
  code: number | null;
  signal: number | null;
  stdout: string | number[];
  stderr: string | number[];
}

/** What an import does: rules by name and type, rewrites and wrappers by name, preferences by key. */
export interface ImportPlan {
  added: { name: string; type: string }[];
  replaced: { name: string; type: string }[];
  /** Rules of the file that are the same as the current ones already. */
  unchanged: number;
  /** Current rules the file does not name; they stay as they are. */
  left: number;
  /** Rewrites by name; absent from a plan of an older program. */
  rewritesAdded?: string[];
  rewritesReplaced?: string[];
  wrappersAdded: string[];
  wrappersReplaced: string[];
  preferencesChanged: string[];
}

export interface PlannedImport {
  token: number;
  /** The file's name, for the dialog. */
  file: string;
  plan: ImportPlan;
}

export interface ExportDone {
  file: string;
  rules: number;
  wrappers: number;
  preferences: number;
  /** Rules left out or renamed on the way, and why. */
  notes: string[];
}

export interface HandlerStatus {
  /** Whether Lark Gate is the default for both http and https. */
  isDefault: boolean;
  desktopId: string;
  /** The desktop ids that were the defaults before Lark Gate took over; null when unknown. */
  previous: { http: string | null; https: string | null };
  /** Their applications' names. */
  previousNames: { http: string | null; https: string | null };
}
/**
 * Where a link came from and the keys held as it arrived, as far as the desktop told; `said` is
 * the same in words, for the log.
 */
export interface LinkOrigin {
  desktopId: string;
  name: string;
  appId: string;
  how: string;
  certainty: "unknown" | "likely" | "sure";
  modifiers: ("Shift" | "Ctrl" | "Alt" | "Super")[];
  modifiersKnown: boolean;
  said: string;
}
/** The picker's queue as shown: the first waiting link, how many wait (it included), the last one's id. */
export interface PickerState {
  id: number;
  url: string;
  /** The link as it arrived, when routing changed it (expanded, unwrapped). */
  given?: string;
  waiting: number;
  last: number;
  /** Where the link came from (an application's name), when that is known. */
  from?: string;
}
/** An application (or browser profile) that opens https links; `name` is what `open -a` takes. */
export interface LinkApp {
  id: string;
  name: string;
  /** A data: URL of a PNG, or null. */
  icon: string | null;
  /** For a browser: the name of its private window target (Shift+Enter in the picker). */
  privateWindow?: string;
}
export interface AppInfo {
  id: string;
  name: string;
  path: string;
}

/** store_load's options besides the path. */
export interface StoreOptions {
  /** Milliseconds after the last change before writing, or false for no automatic writing. */
  autoSave?: number | boolean;
  createNew?: boolean;
  serializer?: "json";
  deserializer?: "json";
}
type Store = { rid: number };

export interface Commands {
  // The program's own command, not in the permission table.
  get_installed_apps: Command<None, AppInfo[]>;

  app_name: Command<None, string>;
  app_version: Command<None, string>;
  app_identifier: Command<None, string>;
  app_framework_version: Command<None, string>;
  /** An image's resource id, or null when the program has no icon. */
  app_default_window_icon: Command<None, number | null>;

  autostart_enable: Command<None, null>;
  autostart_disable: Command<None, null>;
  autostart_is_enabled: Command<None, boolean>;

  /** Answers the listener's id; the channel gets one message per event. */
  /** The clipboard's text, null when it holds none; only the drop zone may ask. */
  clipboard_read_text: Command<None, string | null>;

  event_listen: Command<{ event: string; target?: EventTarget; handler: Handler }, number>;
  event_unlisten: Command<{ event: string; eventId: number }, null>;
  event_emit: Command<{ event: string; payload?: unknown }, null>;
  event_emit_to: Command<{ event: string; target?: EventTarget; payload?: unknown }, null>;

  handler_status: Command<None, HandlerStatus>;
  handler_set_default: Command<{ enabled: boolean }, HandlerStatus>;
  handler_apps: Command<None, LinkApp[]>;
  /** The links that arrived before the drop-zone page listened. */
  handler_ready: Command<None, string[]>;
  /** What the picker shows now: the first link waiting for a choice, or null when none waits. */
  handler_picker_ready: Command<None, PickerState | null>;
  /** Queues a link for the picker and shows it; refused when the queue is full. */
  handler_show_picker: Command<{ url: string; given?: string; from?: string }, null>;
  handler_drop_origin: Command<None, LinkOrigin>;
  /** The picker's answer for one link; whether it still waited (a link is answered once). */
  handler_picker_done: Command<{ id: number; dismissed: boolean }, boolean>;
  /** Takes the waiting links up to `through` (included), in order, for the picker to open. */
  handler_picker_take: Command<{ through: number }, string[]>;
  /** For each name, whether an installed application or browser profile has it. */
  handler_installed: Command<{ names: string[] }, boolean[]>;
  /** A desktop notification from the drop zone, which routes links. */
  handler_notify: Command<{ summary: string; body: string }, null>;
  /** Puts the link on the clipboard (the program keeps it there) and says so in a notification. */
  handler_copy_link: Command<{ url: string }, null>;
  /**
   * "The application for this link": the link in the form of the application that has one of its
   * own, and the application (the desktop's handler for that form), or why there is none here.
   */
  handler_app_link: Command<{ url: string }, AppLinkAnswer>;

  /** The links routed lately, newest first. */
  recent_list: Command<None, RecentLink[]>;
  /** Lists a routed link; only the drop zone and the picker route links. */
  recent_record: Command<{ url: string; given?: string; source?: string; target?: string; via: RecentVia }, null>;
  /** Whether the list is kept in the database; answers once the database holds that. Settings only. */
  recent_remember: Command<{ on: boolean }, null>;

  image_new: Command<{ rgba: number[]; width: number; height: number }, number>;
  image_from_bytes: Command<{ bytes: number[] }, number>;
  /** A page file (relative) or a file in the program's own or an icon theme folder. */
  image_from_path: Command<{ path: string }, number>;
  image_rgba: Command<{ rid: number }, number[]>;
  image_size: Command<{ rid: number }, Size>;

  log_write: Command<
    {
      level: LogLevel;
      message: string;
      location?: string;
      file?: string;
      line?: number;
      keyValues?: Record<string, string>;
    },
    null
  >;

  menu_create: Command<{ kind: MenuKind; options?: MenuOptions; handler?: Handler | null }, Created>;
  menu_text: Command<MenuObject, string>;
  menu_set_text: Command<MenuObject & { text: string }, null>;
  menu_is_enabled: Command<MenuObject, boolean>;
  menu_set_enabled: Command<MenuObject & { enabled: boolean }, null>;
  menu_is_checked: Command<MenuObject, boolean>;
  menu_set_checked: Command<MenuObject & { checked: boolean }, null>;
  menu_set_accelerator: Command<MenuObject & { accelerator?: string | null }, null>;
  /** Always refused on Linux. */
  menu_set_icon: Command<MenuObject & { icon?: unknown }, never>;
  menu_append: Command<MenuObject & { items: MenuEntry[] | MenuHandle }, null>;
  menu_prepend: Command<MenuObject & { items: MenuEntry[] | MenuHandle }, null>;
  menu_insert: Command<MenuObject & { items: MenuEntry[] | MenuHandle; position: number }, null>;
  menu_remove: Command<MenuObject & { item: MenuHandle }, null>;
  /** The removed entry, or null past the end. */
  menu_remove_at: Command<MenuObject & { position: number }, MenuHandle | null>;
  menu_items: Command<MenuObject, MenuHandle[]>;
  menu_get: Command<MenuObject & { id: string }, MenuHandle | null>;
  /** At the pointer, or at a point in the window (logical pixels unless said otherwise). */
  menu_popup: Command<
    MenuObject & { window?: string; at?: Position | { Logical: Position } | { Physical: Position } },
    null
  >;
  // The macOS menu bar: always refused on Linux.
  menu_create_default: Command<None, never>;
  menu_set_as_app_menu: Command<MenuObject, never>;
  menu_set_as_window_menu: Command<MenuObject, never>;
  menu_set_as_windows_menu: Command<MenuObject, never>;
  menu_set_as_help_menu: Command<MenuObject, never>;

  path_resolve_directory: Command<{ directory: DirectoryKind }, string>;
  path_resolve: Command<{ paths: string[] }, string>;
  path_normalize: Command<{ path: string }, string>;
  path_join: Command<{ paths: string[] }, string>;
  path_dirname: Command<{ path: string }, string>;
  path_extname: Command<{ path: string }, string>;
  path_basename: Command<{ path: string; ext?: string }, string>;
  path_is_absolute: Command<{ path: string }, boolean>;

  /** The process ends; no answer comes. */
  process_exit: Command<{ code: number }, never>;
  process_restart: Command<None, never>;

  resource_close: Command<{ rid: number }, null>;

  /** `origin`: decide as if the link came from there (the tester); without it the source is unknown. */
  route_decide: Command<{ url: string; all?: boolean; origin?: Origin }, Decision>;
  /** The matcher's explanation; rejects with the reason it is not valid. */
  route_check_matcher: Command<{ type: string; value: string }, string>;
  /** The wrapper as it will be stored and matched; rejects with the reason it is not valid. */
  route_check_wrapper: Command<
    { name?: string; host: string; subdomains?: boolean; path?: string; param: string },
    { name: string; host: string; subdomains: boolean; path: string; param: string }
  >;
  /** The rewrite as it will be stored; rejects with the reason it is not valid. */
  route_check_rewrite: Command<
    { name?: string; pattern: string; replacement: string },
    { name: string; pattern: string; replacement: string }
  >;
  /** "host" or "host:port" as a link reads it; rejects with the reason it is not one. */
  route_check_short_host: Command<{ host: string }, string>;

  /** Writes the rules file where the user chooses; null when the chooser was cancelled. */
  rules_export: Command<None, ExportDone | null>;
  /** Reads the file the user chooses and says what importing it would do; rejects with its first problem. */
  rules_import_plan: Command<None, PlannedImport | null>;
  /** Imports the planned file, in one transaction; rejects (nothing changed) when that plan no longer holds. */
  rules_import_apply: Command<{ token: number }, ImportPlan>;
  rules_import_cancel: Command<{ token: number }, null>;

  /** Only programs the shell scope names, with the arguments it allows. */
  shell_execute: Command<
    { program: string; args?: string | string[] | null; options?: ShellOptions | null },
    ShellOutput
  >;
  shell_open: Command<{ path: string }, null>;

  /** Answers the handle the statements name. */
  db_load: Command<{ db: string }, string>;
  /** [rows affected, last inserted row id]. */
  db_execute: Command<{ db: string; query: string; values?: SqlValue[] }, [number, number]>;
  db_select: Command<{ db: string; query: string; values?: SqlValue[] }, Row[]>;
  /** Every database the native side holds when none is named. */
  db_close: Command<{ db?: string | null }, true>;

  store_load: Command<{ path: string } & StoreOptions, number>;
  /** The handle of a store this page already loaded, or null. */
  store_get_store: Command<{ path: string }, number | null>;
  /** [value, exists]; the value is null when the key is missing. */
  store_get: Command<Store & { key: string }, [unknown, boolean]>;
  store_has: Command<Store & { key: string }, boolean>;
  store_set: Command<Store & { key: string; value: unknown }, null>;
  /** Whether the key was there. */
  store_delete: Command<Store & { key: string }, boolean>;
  store_clear: Command<Store, null>;
  store_reset: Command<Store, null>;
  store_keys: Command<Store, string[]>;
  store_values: Command<Store, unknown[]>;
  store_entries: Command<Store, [string, unknown][]>;
  store_length: Command<Store, number>;
  store_reload: Command<Store, null>;
  store_save: Command<Store, null>;

  tray_create: Command<{ options?: TrayOptions; handler?: Handler | null }, Created>;
  /** This page's tray with that id, or null. */
  tray_get_by_id: Command<{ id: string }, number | null>;
  tray_remove_by_id: Command<{ id: string }, null>;
  tray_set_icon: Command<{ rid: number; icon?: number | null }, null>;
  tray_set_menu: Command<{ rid: number; menu?: MenuHandle | null }, null>;
  tray_set_icon_as_template: Command<{ rid: number; asTemplate: boolean }, null>;
  tray_set_show_menu_on_left_click: Command<{ rid: number; onLeft: boolean }, null>;
  tray_set_temp_dir_path: Command<{ rid: number; path?: string | null }, null>;
  tray_set_title: Command<{ rid: number; title?: string | null }, null>;
  tray_set_tooltip: Command<{ rid: number; tooltip?: string | null }, null>;
  tray_set_visible: Command<{ rid: number; visible: boolean }, null>;

  window_create: Command<{ options: WindowOptions }, null>;
  webview_list: Command<None, { label: string; windowLabel: string }[]>;
  webview_position: Command<Window, Position>;
  webview_size: Command<Window, Size>;
  /** Always refused: this build has no developer tools. */
  webview_toggle_devtools: Command<None, never>;

  window_list: Command<None, string[]>;
  // These two act on the calling window.
  window_start_dragging: Command<None, null>;
  window_toggle_maximize: Command<None, null>;
  window_show: Command<Window, null>;
  window_hide: Command<Window, null>;
  window_set_focus: Command<Window, null>;
  window_set_content_protected: Command<Window & { value: boolean }, null>;
  window_is_visible: Command<Window, boolean>;
  window_title: Command<Window, string>;
  window_theme: Command<Window, "dark" | "light">;
  window_scale_factor: Command<Window, number>;
  window_inner_position: Command<Window, Position>;
  window_outer_position: Command<Window, Position>;
  window_inner_size: Command<Window, Size>;
  window_outer_size: Command<Window, Size>;
  window_is_fullscreen: Command<Window, boolean>;
  window_is_maximized: Command<Window, boolean>;
  window_is_minimized: Command<Window, boolean>;
  window_is_focused: Command<Window, boolean>;
  window_is_decorated: Command<Window, boolean>;
  window_is_resizable: Command<Window, boolean>;
  window_is_maximizable: Command<Window, boolean>;
  window_is_minimizable: Command<Window, boolean>;
  window_is_closable: Command<Window, boolean>;
  window_is_enabled: Command<Window, boolean>;
  window_is_always_on_top: Command<Window, boolean>;
  window_current_monitor: Command<Window, Monitor | null>;
  window_primary_monitor: Command<Window, Monitor | null>;
  window_available_monitors: Command<Window, Monitor[]>;
  window_monitor_from_point: Command<Window & { x: number; y: number }, Monitor | null>;
  window_cursor_position: Command<Window, Position>;

  window_state_filename: Command<None, string>;
  /** Flags: which parts of the state; the facility's own when left out. */
  window_state_restore: Command<Window & { flags?: number }, null>;
  window_state_save: Command<{ flags?: number }, null>;
}
// Registered natively but not granted to the pages (refused by the permission table):
// window_close, window_destroy, window_center, window_minimize, window_maximize,
// window_unmaximize, window_set_title, window_set_size, window_set_position.

export type CommandName = keyof Commands;
export type ArgsOf<C extends CommandName> = Commands[C]["args"];
export type AnswerOf<C extends CommandName> = Commands[C]["answer"];
/** The arguments may be left out when the command needs none. */
// eslint-disable-next-line @typescript-eslint/no-empty-object-type -- `{}` extends them exactly when all are optional
export type ArgsParameter<C extends CommandName> = {} extends ArgsOf<C> ? [args?: ArgsOf<C>] : [args: ArgsOf<C>];

/** The answer of handler_app_link. */
export type AppLinkAnswer = { url: string; application: string; by: string } | { why: string };
