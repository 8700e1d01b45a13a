import "./app/styles.css";
import { boot } from "./app/boot";

boot();
