import "./styles.css";
import { startPage } from "./bootstrap";

const container = document.getElementById("root");
if (container) void startPage(container);
