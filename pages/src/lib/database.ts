import { invoke } from "./bridge";

export interface ExecuteResult {
  lastInsertId: number;
  rowsAffected: number;
}

/**
 * A handle to a database the native side opened. Failures reach the caller exactly as the bridge
 * delivered them.
 */
export class Database {
  /** The identifier db_load answered with; every statement names it. */
  readonly connection: string;

  constructor(connection: string) {
    this.connection = connection;
  }

  static async load(connection: string): Promise<Database> {
    return new Database(await invoke<string>("db_load", { db: connection }));
  }

  async execute(query: string, values?: unknown[]): Promise<ExecuteResult> {
    const [rowsAffected, lastInsertId] = await invoke<[number, number]>("db_execute", {
      db: this.connection,
      query,
      values: values ?? [],
    });
    return { lastInsertId, rowsAffected };
  }

  async select<T>(query: string, values?: unknown[]): Promise<T> {
    return invoke<T>("db_select", { db: this.connection, query, values: values ?? [] });
  }

  /** Closes the named database, or every one the native side holds when none is named. */
  async close(db?: string): Promise<unknown> {
    return invoke("db_close", { db });
  }
}
